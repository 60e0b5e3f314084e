#include "bench/benchwatch.h"

#include <algorithm>

#include "serial/clock.h"
#include "serial/serialdevice.h"

namespace {

BenchPlan::Hooks WithOpenCheck(BenchPlan::Hooks hooks) {
    if (!hooks.canOpen)
        hooks.canOpen = DeviceReadyToOpen;
    if (!hooks.identity)
        hooks.identity = RealDevicePath;
    return hooks;
}

} // namespace

BenchWatch::BenchWatch(std::string folder, BenchPlan::Hooks hooks, Clock& clock, QObject* parent)
    : QObject(parent), m_clock(clock), m_watcher(std::move(folder)),
      m_plan(clock, WithOpenCheck(std::move(hooks))) {
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, [this] {
        m_plan.Poll();
        Schedule();
    });
    connect(&m_watcher, &DeviceWatcher::appeared, this, [this](const QString& path) {
        emit deviceAppeared(path);
        m_plan.Appeared(path.toStdString());
        Schedule();
    });
    connect(&m_watcher, &DeviceWatcher::watchFailed, this, &BenchWatch::watchFailed);
    connect(&m_watcher, &DeviceWatcher::removed, this, [this](const QString& path) {
        emit deviceRemoved(path);
        m_plan.Removed(path.toStdString());
        Schedule();
    });
}

BenchWatch::BenchWatch(std::string folder, BenchPlan::Hooks hooks, QObject* parent)
    : BenchWatch(std::move(folder), std::move(hooks), systemClock(), parent) {}

BenchWatch::~BenchWatch() = default;

bool BenchWatch::Start(bool includePresent, std::string* error) {
    if (m_plan.Begun())
        return true;
    if (!m_watcher.Start(error))
        return false;
    m_presentAtStart = m_watcher.Present();
    m_plan.Begin(m_presentAtStart, includePresent);
    Schedule();
    return true;
}

void BenchWatch::SessionEnded(const std::string& path) {
    m_plan.SessionEnded(path);
    Schedule();
}

void BenchWatch::StartAgainLater(const std::string& path) {
    m_plan.StartAgainLater(path);
    Schedule();
}

void BenchWatch::Hold() {
    m_plan.Hold();
}

void BenchWatch::HoldDevice(const std::string& path) {
    m_plan.HoldDevice(path);
}

void BenchWatch::Release() {
    m_plan.Release();
    Schedule();
}

void BenchWatch::Stop() {
    m_plan.Stop();
    Schedule();
}

void BenchWatch::Schedule() {
    const auto next = m_plan.NextCheck();
    if (!next) {
        m_retry.stop();
        return;
    }
    const auto wait = std::max<std::chrono::milliseconds::rep>(0, (*next - m_clock.now()).count());
    m_retry.start(static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait, 60000)));
}
