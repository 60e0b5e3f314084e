#pragma once
// The transfer frame: starting and ending a transfer, pacing its status reports, turning
// its final status into a result code, and the progress figures.
//
// Threads. apStartProtocol runs on the user-interface thread (StartTransmit). The
// protocol's state function runs on the port's worker thread for port events and on the
// user-interface thread for peStart and peCancel, always under the record's Lock; the
// status, log, next-file and error routines below are called from inside it and deliver
// their notification through NotifyWindow (reports queued, the next-file question
// waited for at most 1000 ms). apSignalFinish
// queues the finish notification, so the component's finish event never runs inside a
// state-function call. The progress figures may be read from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "serial/clock.h"
#include "transfer/protocoldata.h"

// Creates the record with the frame's defaults (hooks, time-outs, "*.*" mask). Returns 0.
int apInitProtocolData(std::unique_ptr<TProtocolData>& data, TScComPort* port,
                       std::uint32_t options);
void apDoneProtocol(std::unique_ptr<TProtocolData>& data);

// Starts a transfer: checks the port, creates the five triggers (a failure propagates as
// the port's exception), runs `prepare` and the first state-function call, arms the status
// timer and registers the state function with the port's dispatcher.
void apStartProtocol(TProtocolData& data, std::uint8_t protocolType,
                     TStateFunction stateFunction, TPrepareFunction prepare);
// Releases the triggers, the handler registration, the directory search and the file.
void apStopProtocol(TProtocolData& data);
// Ends the transfer: stop, derive the result from the status when no error is set, queue
// pnFinish with the result.
void apSignalFinish(TProtocolData& data);
// Ends a transfer that cannot go through its protocol's own finish step (the port went
// away under it): closes the status bracket, stores `code` and signals the finish.
void apAbandonProtocol(TProtocolData& data, int code);
// The result code of a final protocol status (0 for every status that is not a failure).
int apStatusToError(int status);

void apResetStatus(TProtocolData& data);
void apShowFirstStatus(TProtocolData& data);
void apShowLastStatus(TProtocolData& data);
// The periodic status of every state-function pass: when `trigger` is the status timer or
// ForceStatus is set, refresh ElapsedTicks and report once the status timer has run out.
void apStatusStep(TProtocolData& data, TScBaseDispatcher& dispatcher, std::uint32_t trigger);
// Sends pnError with the code, then stores it in ProtocolError.
void apProtocolError(TProtocolData& data, int code);

// Default notification hooks.
void apMsgStatus(TProtocolData& data, unsigned options);
void apMsgLog(TProtocolData& data, unsigned code);
bool apMsgNextFile(TProtocolData& data, std::string& name);
bool apMsgAcceptFile(TProtocolData& data, std::string& name);

// Progress figures.
std::int32_t apGetBytesTransferred(const TProtocolData& data);
std::int32_t apGetBytesRemaining(const TProtocolData& data);
std::int32_t apEstimateTransferSecs(const TProtocolData& data, std::int32_t bytes);
// ActualCPS from a rate in bit/s and the line's character width (10 bits when closed).
void apSetActualBPS(TProtocolData& data, std::int32_t bps);

void apSetProtocolPort(TProtocolData& data, TScComPort* port);
void apSetProtocolWindow(TProtocolData& data, ProtocolNotifyWindow* window);
void apSetStatusInterval(TProtocolData& data, std::uint32_t ticks);
// Stores the mask, cut to MaxMaskLength characters.
void apSetFileMask(TProtocolData& data, const std::string& mask);
void apOptionsOn(TProtocolData& data, std::uint32_t bits);
void apOptionsOff(TProtocolData& data, std::uint32_t bits);
bool apOptionsAreOn(const TProtocolData& data, std::uint32_t bits);
std::string apStatusMsg(int status);
// Puts the default reading hooks of the file source in place.
void apResetReadWriteHooks(TProtocolData& data);

// The port's clock (the system clock without a port), and its current tick.
Clock& apClock(const TProtocolData& data);
std::int32_t apNowTicks(const TProtocolData& data);
// Stamps EndedAtMs with the clock's time, unless it was stamped since the start.
void apNoteEnd(TProtocolData& data);
// The dispatcher of the record's port while it is open, else nullptr.
TScBaseDispatcher* apOpenDispatcher(const TProtocolData& data);
