// Wall-time cost of simulating one LoRa packet exchange on the air: a scripted peer
// transmits, another peer on the same settings receives it. Run by hand:
// build/host-release/bench/air_bench
#include <benchmark/benchmark.h>

#include <string>

#include "sim/air/air.h"
#include "sim/air/peer.h"
#include "sim/time/scheduler.h"
#include "support/link.h"

namespace {

void BM_LoRaPacketExchange(benchmark::State& state) {
    const std::size_t payload_bytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        sim::Scheduler scheduler;
        sim::Air air(scheduler);
        sim::PeerConfig sender = test_support::link_peer();
        sender.name = "sender";
        sender.sends.push_back(
            sim::PeerSend{sim::kNsPerMs, std::vector<std::uint8_t>(payload_bytes, 0x5A), false});
        sim::PeerConfig receiver = test_support::link_peer();
        receiver.name = "receiver";
        sim::Peer a(scheduler, air, sender);
        sim::Peer b(scheduler, air, receiver);
        scheduler.advance_to(10 * sim::kNsPerS);
        if (b.log().heard.size() != 1) {
            state.SkipWithError("the packet was not received");
            break;
        }
    }
}
BENCHMARK(BM_LoRaPacketExchange)->Arg(5)->Arg(255);

}  // namespace

BENCHMARK_MAIN();
