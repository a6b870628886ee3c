/*
 * Builds a metrics file whose callback adds what the observing client has seen. The callback
 * copies the client's totals and, with per-group series, joins its traffic and stream tables on
 * their shared key.
 */
#include "ObservedMetricsFile.h"

#include "ObserveMetrics.h"
#include "ObserveSession.h"
#include "QuerierSockets.h"
#include "SocketDrops.h"
#include "StreamKind.h"

namespace {

// A group's stream report, for its per-group series.
void TakeStreams(GroupTraffic &traffic, const observe::StreamReport &stream)
{
    // Marks the stream figures as present; traffic without a stream report never gets here.
    traffic.streams = true;
    traffic.rtp = KindCarriesRtp(stream.kind);
    traffic.ts = KindCarriesTs(stream.kind);
    traffic.lost = stream.lost;
    traffic.reordered = stream.late;
    traffic.duplicates = stream.duplicates;
    traffic.continuityErrors = stream.continuityErrors;
    traffic.sources = stream.sources;
    traffic.secondSources = stream.secondSources;
    traffic.jitterSeconds = stream.jitterSeconds;
    traffic.firstPacketSeconds = stream.firstPacketSeconds;
}

} // namespace

std::unique_ptr<CMetricsFile> ObservedMetricsFile(const std::string &path, const MetricsOptions &options,
                                                  const CObserveSession &observed)
{
    if (path.empty())
        return nullptr;
    auto file = std::make_unique<CMetricsFile>(path, options);
    // The session is captured by reference and perGroup by value, so the options may go once this
    // returns.
    file->observed = [&observed, perGroup = options.perGroup](ObservedMetrics &out) {
        const CObserveClient &client = observed.Client();
        // Nothing is filled in before this check, so a client that is not running leaves `out`
        // untouched.
        if (client.GetState() != CObserveClient::State::Running)
            return false;
        out.receiving = ReceivingGroups(client, WallClockNs());
        out.families = ObserveMetricsText(client) + SocketDropMetrics(observed.Findings().Drops());
        if (perGroup) {
            const auto &streams = client.Streams();
            for (const auto &[key, report] : client.Traffic()) {
                GroupTraffic traffic{key.interface, report.packets, report.bytes, report.lastPacketNs};
                if (const auto stream = streams.find(key); stream != streams.end())
                    TakeStreams(traffic, stream->second);
                // The interface is not part of this key: one group and source seen on two
                // interfaces gives two entries in one vector.
                out.traffic[{key.group, key.source}].push_back(traffic);
            }
        }
        return true;
    };
    return file;
}
