// --pcap: every packet on the air as one board's antenna sees it, written as each
// transmission starts (sim/trace/loratap_writer.h); continuous waves carry no packet.
#include "sim/trace/loratap_writer.h"
#include "tools/loraprobe-sim/air_capture.h"
#include "tools/loraprobe-sim/sinks.h"

namespace sim::cli {

void pcap_on_air(const AirView& view, const SinkSetup& setup) {
    std::shared_ptr<trace::LoraTapWriter> writer;
    const std::string where =
        view.board != nullptr ? "the board's antenna" : "board " + setup.board + "'s antenna";
    if (!setup.guard([&] { writer = std::make_shared<trace::LoraTapWriter>(setup.path, where); })) {
        return;
    }
    Air* air = &view.air;
    const int port = view.port;
    air->on_transmission([writer, air, port, setup](const Transmission& tx) mutable {
        if (writer && tx.modulation != Modulation::ContinuousWave &&
            !setup.guard([&] { writer->write(capture_record(tx, *air, port)); })) {
            writer.reset();
        }
    });
}

}  // namespace sim::cli
