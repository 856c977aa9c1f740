/*
 * Pins the exact bytes of server messages: a type byte, a four-byte big-endian length that counts
 * itself but not the type, then the body. Expected values carry the s suffix so that embedded NULs
 * stay in the string.
 */
#include "pgwire/messages.h"

#include <gtest/gtest.h>

#include "pgwire/encoded.h"

using namespace kelm::pgwire;
using namespace std::string_literals;

TEST(Messages, ErrorResponseLayout) {
  std::string m = err_msg("28P01", "password authentication failed").bytes;
  // 52 bytes in all; the length field holds 0x33, or 51, as it leaves out the type byte.
  EXPECT_EQ(m.size(), 52u);
  EXPECT_EQ(m, "E\0\0\0\x33SERROR\0C28P01\0Mpassword authentication failed\0\0"s);
}

TEST(Messages, NulsDroppedFromTexts) {
  EXPECT_EQ(command_complete("SEL\0ECT"s), "C\0\0\0\x0bSELECT\0"s);
}

TEST(Messages, FixedMessages) {
  EXPECT_EQ(ready('I'), "Z\0\0\0\x05I"s);
  EXPECT_EQ(parse_complete(), "1\0\0\0\x04"s);
  EXPECT_EQ(portal_suspended(), "s\0\0\0\x04"s);
  EXPECT_EQ(row_description_fmt({}, {}, {}), "T\0\0\0\x06\0\0"s);
  int32_t oids[] = {23, 16};
  EXPECT_EQ(parameter_description(oids), "t\0\0\0\x0e\0\x02\0\0\0\x17\0\0\0\x10"s);
}

TEST(Messages, DataRowWithNull) {
  std::optional<std::string> cells[] = {std::nullopt, "ab"};
  // A null cell is length -1 with no bytes. The literal is split before "ab" because \x02 would
  // otherwise take those hex digits into its escape.
  EXPECT_EQ(data_row_bytes(cells),
            "D\0\0\0\x10\0\x02\xff\xff\xff\xff\0\0\0\x02"
            "ab"s);
}

TEST(Messages, RowDescriptionDefaultsPerColumn) {
  Col cols[] = {{"a", "x"}, {"b", "y"}};
  // One OID and one format for two columns: the second falls back to OID 25 (0x19) and format 0.
  int32_t oids[] = {20};
  int16_t fmts[] = {1};
  std::string m = row_description_fmt(cols, oids, fmts);
  std::string want =
      "T\0\0\0\x2e\0\x02"s                                          //
      "x\0\0\0\0\0\0\x01\0\0\0\x14\xff\xff\xff\xff\xff\xff\0\x01"s  //
      "y\0\0\0\0\0\0\x02\0\0\0\x19\xff\xff\xff\xff\xff\xff\0\0"s;
  EXPECT_EQ(m, want);
}

TEST(Messages, OutBatchesSeveralMessages) {
  Out o;
  put_command_complete(o, "A");
  put_empty(o, 'I');
  o.append(ready('I'));
  EXPECT_EQ(o.take(),
            "C\0\0\0\x06"
            "A\0I\0\0\0\x04Z\0\0\0\x05I"s);
}
