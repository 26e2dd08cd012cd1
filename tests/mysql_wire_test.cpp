// The MySQL wire reader and writer that the scripted server and the soak's
// wire witness share: what one side writes, the other reads back.
#include <gtest/gtest.h>

#include "mysql_wire.hpp"

namespace vellorin::testing::wire {
namespace {

TEST(MysqlWire, LengthsAndFieldsReadBackInEveryEncoding) {
  for (const std::uint64_t n : {0ULL, 250ULL, 251ULL, 0xffffULL, 0x10000ULL, 0xffffffULL, 0x1000000ULL}) {
    PayloadWriter w;
    w.lengthEncoded(n);
    PayloadReader r(w.bytes());
    EXPECT_EQ(r.lengthEncoded(), n);
    EXPECT_TRUE(r.atEnd() && !r.failed()) << n;
  }
  PayloadWriter row;
  row.lengthEncodedString("wsrep_ready").null();
  PayloadReader r(row.bytes());
  EXPECT_EQ(r.lengthEncodedString(), "wsrep_ready");
  EXPECT_EQ(r.lengthEncodedString(), std::nullopt);  // SQL NULL
  EXPECT_FALSE(r.failed());
  PayloadReader cut(std::string_view(row.bytes()).substr(0, 5));
  cut.lengthEncodedString();
  EXPECT_TRUE(cut.failed());
}

TEST(MysqlWire, APayloadOf16MiBOrMoreGoesOnInTheNextChunk) {
  for (const std::size_t size : {std::size_t{0}, maxChunk - 1, maxChunk, maxChunk + 1}) {
    std::uint8_t sequence = 3;
    const std::string frames = framed(std::string(size, 'x'), sequence);
    PacketStream stream;
    stream.append(frames.data(), frames.size() - 1);
    EXPECT_FALSE(stream.next()) << size << ": its last byte is still to come";
    stream.append(frames.data() + frames.size() - 1, 1);
    const std::optional<Packet> packet = stream.next();
    ASSERT_TRUE(packet) << size;
    EXPECT_EQ(packet->payload.size(), size);
    EXPECT_EQ(packet->sequence, 3);
    EXPECT_EQ(packet->lastSequence + 1, sequence) << size;
    EXPECT_TRUE(packet->inSequence);
    EXPECT_EQ(stream.buffered(), 0U);
  }
}

TEST(MysqlWire, AnErrorAnEofAndTheEndOfRowsAreToldApart) {
  PayloadWriter err;
  err.u8(errMarker).u16(1040).raw("#08004Too many connections");
  EXPECT_EQ(errorCode(err.bytes()), 1040U);
  PayloadWriter eof;
  eof.u8(eofMarker).u16(0).u16(2);
  EXPECT_TRUE(isEof(eof.bytes()));
  EXPECT_TRUE(endsRows(eof.bytes()));
  PayloadWriter okAfterRows;  // what ends rows under CLIENT_DEPRECATE_EOF
  okAfterRows.u8(eofMarker).zeros(12);
  EXPECT_FALSE(isEof(okAfterRows.bytes()));
  EXPECT_TRUE(endsRows(okAfterRows.bytes()));
}

}  // namespace
}  // namespace vellorin::testing::wire
