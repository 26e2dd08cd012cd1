// The MySQL client/server protocol's packets as the tests read and write
// them, for the scripted server (fake_mysql_server.cpp) and the soak's wire
// witness alike: a 4-byte header (3-byte little-endian length, sequence
// number) before each chunk of at most 16 MiB - 1 bytes, a payload of that
// length or more going on in the next chunk; length-encoded integers and
// strings; OK, ERR and EOF packets. Header-only, without the test
// framework: the witness is a module preloaded into the service.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vellorin::testing::wire {

inline constexpr std::size_t headerSize = 4;
inline constexpr std::size_t maxChunk = 0xffffff;

inline constexpr std::uint8_t comQuit = 0x01;
inline constexpr std::uint8_t comQuery = 0x03;
inline constexpr std::uint8_t comPing = 0x0e;

inline constexpr std::uint8_t okMarker = 0x00;
inline constexpr std::uint8_t nullMarker = 0xfb;  // a NULL field in a text row
inline constexpr std::uint8_t eofMarker = 0xfe;   // also an authentication switch, and an OK that ends rows
inline constexpr std::uint8_t errMarker = 0xff;

inline std::uint8_t firstByte(std::string_view payload) {
  return payload.empty() ? 0 : static_cast<std::uint8_t>(payload.front());
}
inline bool isErr(std::string_view payload) { return firstByte(payload) == errMarker; }
// An EOF packet is shorter than 9 bytes: a longer one starting 0xfe is something else.
inline bool isEof(std::string_view payload) { return firstByte(payload) == eofMarker && payload.size() < 9; }
// The end of a result set's rows: an EOF, or the OK (0xfe too) that replaces
// it under CLIENT_DEPRECATE_EOF; a row starts so only with a field of 16 MiB or more.
inline bool endsRows(std::string_view payload) { return firstByte(payload) == eofMarker && payload.size() < maxChunk; }
inline unsigned errorCode(std::string_view payload) {
  if (!isErr(payload) || payload.size() < 3) return 0;
  return static_cast<std::uint8_t>(payload[1]) | static_cast<unsigned>(static_cast<std::uint8_t>(payload[2])) << 8;
}

// One whole packet, its chunks joined.
struct Packet {
  std::string payload;
  std::uint8_t sequence = 0;      // the first chunk's number
  std::uint8_t lastSequence = 0;  // the last chunk's
  bool inSequence = true;         // each chunk numbered one after the one before
};

// The bytes of one direction of a connection, taken apart into packets as
// each one's last chunk comes in.
class PacketStream {
 public:
  void append(const char* bytes, std::size_t count) {
    if (used_ > 0) bytes_.erase(0, std::exchange(used_, 0));
    bytes_.append(bytes, count);
  }

  std::optional<Packet> next() {
    Packet packet;
    std::size_t at = used_;
    for (bool first = true;; first = false) {
      if (bytes_.size() - at < headerSize) return std::nullopt;
      const auto* header = reinterpret_cast<const unsigned char*>(bytes_.data() + at);
      const std::size_t length = header[0] | (std::size_t{header[1]} << 8) | (std::size_t{header[2]} << 16);
      if (bytes_.size() - at - headerSize < length) return std::nullopt;
      if (first) packet.sequence = header[3];
      else packet.inSequence = packet.inSequence && header[3] == static_cast<std::uint8_t>(packet.lastSequence + 1);
      packet.lastSequence = header[3];
      packet.payload.append(bytes_, at + headerSize, length);
      at += headerSize + length;
      if (length < maxChunk) break;  // a full chunk has a follower, maybe empty
    }
    used_ = at;
    return packet;
  }

  std::size_t buffered() const { return bytes_.size() - used_; }  // bytes of packets not yet whole

 private:
  std::string bytes_;
  std::size_t used_ = 0;
};

// `payload` as chunks with their headers, numbered from `sequence` on, which is left at the next number.
inline std::string framed(std::string_view payload, std::uint8_t& sequence) {
  std::string frames;
  std::size_t offset = 0;
  for (;;) {
    const std::size_t length = std::min(payload.size() - offset, maxChunk);
    frames.push_back(static_cast<char>(length & 0xff));
    frames.push_back(static_cast<char>((length >> 8) & 0xff));
    frames.push_back(static_cast<char>((length >> 16) & 0xff));
    frames.push_back(static_cast<char>(sequence++));
    frames.append(payload.substr(offset, length));
    offset += length;
    if (length < maxChunk) return frames;
  }
}

// Reads one payload's fields from the front. A read past its end, or a
// malformed length, fails it for good: later reads give zeros and empties,
// so a caller may check failed() once, at the end.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view payload) : rest_(payload) {}

  bool atEnd() const { return rest_.empty(); }
  bool failed() const { return failed_; }

  std::uint64_t integer(std::size_t bytes) {  // little-endian
    const std::string_view taken = this->bytes(bytes);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < taken.size(); ++i)
      value |= std::uint64_t{static_cast<std::uint8_t>(taken[i])} << (8 * i);
    return value;
  }
  std::string_view bytes(std::size_t count) {
    if (failed_ || count > rest_.size()) return fail();
    const std::string_view taken = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return taken;
  }
  // Up to a NUL, or to the end: some clients leave out the last field's terminator.
  std::string_view nulTerminated() {
    const std::string_view taken = rest_.substr(0, rest_.find('\0'));
    rest_.remove_prefix(std::min(rest_.size(), taken.size() + 1));
    return taken;
  }
  // nullopt for the NULL marker; 0xff begins no length and fails the reader.
  std::optional<std::uint64_t> lengthEncoded() {
    const auto first = static_cast<std::uint8_t>(integer(1));
    if (failed_) return 0;
    switch (first) {
      case nullMarker: return std::nullopt;
      case 0xfc: return integer(2);
      case 0xfd: return integer(3);
      case 0xfe: return integer(8);
      case errMarker: fail(); return 0;
      default: return first;
    }
  }
  // nullopt for SQL NULL.
  std::optional<std::string_view> lengthEncodedString() {
    const std::optional<std::uint64_t> length = lengthEncoded();
    if (!length) return std::nullopt;
    if (*length > rest_.size()) return fail();
    return bytes(static_cast<std::size_t>(*length));
  }

 private:
  std::string_view fail() {
    failed_ = true;
    rest_ = {};
    return {};
  }

  std::string_view rest_;
  bool failed_ = false;
};

// Builds one payload.
class PayloadWriter {
 public:
  PayloadWriter& u8(std::uint8_t v) { return integer(v, 1); }
  PayloadWriter& u16(std::uint16_t v) { return integer(v, 2); }
  PayloadWriter& u32(std::uint32_t v) { return integer(v, 4); }
  PayloadWriter& zeros(std::size_t n) {
    bytes_.append(n, '\0');
    return *this;
  }
  PayloadWriter& raw(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  PayloadWriter& nulTerminated(std::string_view s) { return raw(s).u8(0); }
  PayloadWriter& lengthEncoded(std::uint64_t v) {
    if (v < nullMarker) return u8(static_cast<std::uint8_t>(v));
    if (v <= 0xffff) return u8(0xfc).integer(v, 2);
    if (v <= 0xffffff) return u8(0xfd).integer(v, 3);
    return u8(0xfe).integer(v, 8);
  }
  PayloadWriter& lengthEncodedString(std::string_view s) { return lengthEncoded(s.size()).raw(s); }
  PayloadWriter& null() { return u8(nullMarker); }
  const std::string& bytes() const { return bytes_; }

 private:
  PayloadWriter& integer(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  std::string bytes_;
};

}  // namespace vellorin::testing::wire
