/*
 * Drives the scripted receiver over the pseudo-terminal: after the handshake byte it reads frame
 * after frame, answers blocks through BlockReply (by default ACK outside streaming mode), answers
 * EOTs from the script's list, and logs everything until an ACK or CAN ends the exchange or no
 * frame arrives in time.
 */
#include "receiverscript.h"

#include <algorithm>

#include "transfer/xmodem.h"

int ReceiverLog::Count(std::uint8_t start) const {
    return static_cast<int>(
        std::count_if(Frames.begin(), Frames.end(), [start](const Frame& f) { return f.Start == start; }));
}

ReceiverLog PlayReceiver(PtyPair& pty, const ReceiverScript& script) {
    ScriptedReceiver receiver(pty);
    ReceiverLog log;
    receiver.Put(script.Handshake);
    int blockIndex = 0;
    for (;;) {
        std::optional<Frame> frame = receiver.Next(script.Crc, script.FrameTimeout);
        if (!frame) {
            log.TimedOut = true;
            return log;
        }
        log.Frames.push_back(*frame);
        if (frame->Start == cCan) {
            log.Cancel = frame->Data;
            return log;
        }
        if (frame->Start == cEot) {
            // The index stops at the last entry, so with {NAK, ACK} the first EOT is refused and
            // every later one is accepted.
            const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(log.Eots), script.EotReplies.size() - 1);
            ++log.Eots;
            const std::uint8_t reply = script.EotReplies[i];
            receiver.Put(reply);
            if (reply == cAck || reply == cCan) {
                log.Tail = receiver.Rest();
                return log;
            }
            continue;
        }
        if (!ScriptedReceiver::Intact(*frame, script.Crc))
            log.Corrupt = true;
        std::optional<std::uint8_t> reply;
        if (script.BlockReply)
            reply = script.BlockReply(*frame, blockIndex);
        else if (!script.Streaming)
            reply = cAck;
        ++blockIndex;
        // In streaming mode no reply is sent and every block counts as taken; otherwise only ACKed
        // blocks count, corrupt or not.
        if (script.Streaming || reply == cAck)
            log.Accepted += frame->Data;
        if (reply)
            receiver.Put(*reply);
        if (reply == cCan) {
            log.Tail = receiver.Rest(500ms);
            return log;
        }
    }
}
