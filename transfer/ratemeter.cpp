#include "transfer/ratemeter.h"

#include <algorithm>
#include <cmath>

void RateMeter::Reset() { m_samples.clear(); }

void RateMeter::Add(std::chrono::milliseconds now, std::int64_t bytesDone) {
    if (!m_samples.empty() && bytesDone < m_samples.back().bytes) {
        m_samples.clear(); // the count went back: another file
    }
    if (bytesDone <= 0 || (!m_samples.empty() && bytesDone == m_samples.back().bytes)) {
        return; // nothing moved: only the moments of a step count
    }
    m_samples.push_back({now, bytesDone});
    // Keep the newest sample that is at least a window old as the left edge.
    while (m_samples.size() > 2 && now - m_samples[1].at >= m_window) {
        m_samples.pop_front();
    }
}

double RateMeter::BytesPerSecond() const {
    if (m_samples.size() < 2 || m_samples.back().at - m_samples.front().at < kMinimumSpan) {
        return 0;
    }
    // A least-squares line through the steps: each step is seen up to a report interval late,
    // and a line through all of them evens that out where two end points would not.
    const double n = static_cast<double>(m_samples.size());
    const double t0 = static_cast<double>(m_samples.front().at.count());
    double sumT = 0, sumB = 0;
    for (const Sample& s : m_samples) {
        sumT += static_cast<double>(s.at.count()) - t0;
        sumB += static_cast<double>(s.bytes);
    }
    const double meanT = sumT / n, meanB = sumB / n;
    double covariance = 0, variance = 0;
    for (const Sample& s : m_samples) {
        const double dt = static_cast<double>(s.at.count()) - t0 - meanT;
        covariance += dt * (static_cast<double>(s.bytes) - meanB);
        variance += dt * dt;
    }
    if (variance <= 0) {
        return 0;
    }
    return std::max(0.0, covariance / variance * 1000.0);
}

std::optional<std::chrono::milliseconds> RateMeter::TimeLeft(std::chrono::milliseconds now,
                                                             std::int64_t total) const {
    const double rate = BytesPerSecond();
    if (rate <= 0) {
        return std::nullopt;
    }
    const Sample& last = m_samples.back();
    const double toSend = static_cast<double>(std::max<std::int64_t>(0, total - last.bytes));
    // From the last step on, time has passed toward the next one.
    const double left = toSend * 1000.0 / rate - static_cast<double>((now - last.at).count());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, std::round(left))));
}

std::chrono::milliseconds UpgradeTimeLeft(std::chrono::milliseconds currentFileLeft,
                                          std::int64_t bytesStillToSend, double bytesPerSecond,
                                          std::chrono::milliseconds fixedPauses) {
    std::chrono::milliseconds files{0};
    if (bytesPerSecond > 0 && bytesStillToSend > 0) {
        files = std::chrono::milliseconds(static_cast<std::int64_t>(
            std::round(static_cast<double>(bytesStillToSend) * 1000.0 / bytesPerSecond)));
    }
    return currentFileLeft + files + fixedPauses;
}
