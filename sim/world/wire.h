// The messages between a world and a board run in another process (remote.h): a type
// byte, a 4-byte little-endian length, the body. Bodies are built with Writer and read
// with Reader (little-endian integers, doubles by their bits), so a board sees exactly the
// values the air computed.
//
// Errors: a short or malformed body throws std::runtime_error; a broken pipe is reported
// by the send/receive result, never by a signal (the caller ignores SIGPIPE or checks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/air/air.h"

namespace sim::wire {

class Writer {
  public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void f64(double v);
    void boolean(bool v) { u8(v ? 1 : 0); }
    void bytes(const std::vector<std::uint8_t>& v);
    void text(const std::string& v);
    const std::string& data() const { return out_; }

  private:
    std::string out_;
};

class Reader {
  public:
    explicit Reader(const std::string& body) : data_(body) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    double f64();
    bool boolean() { return u8() != 0; }
    std::vector<std::uint8_t> bytes();
    std::string text();
    bool done() const { return at_ == data_.size(); }

  private:
    void need(std::size_t n) const;
    const std::string& data_;
    std::size_t at_ = 0;
};

void put(Writer& w, const LoRaSettings& s);
LoRaSettings get_lora(Reader& r);
void put(Writer& w, const Transmission& tx);
Transmission get_transmission(Reader& r);
void put(Writer& w, const std::optional<ListenSettings>& listen);
std::optional<ListenSettings> get_listen(Reader& r);

struct Message {
    std::uint8_t type = 0;
    std::string body;
};
// False when the other end is gone.
bool send(int fd, std::uint8_t type, std::string_view body);
// nullopt at the end of the stream (the other end closed or died).
std::optional<Message> receive(int fd);

}  // namespace sim::wire
