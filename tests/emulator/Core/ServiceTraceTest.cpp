// The call log's counts: each service's calls are numbered by its name,
// whichever copy of the name a call comes under.
#include "Core/ServiceTrace.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::emu::test {
namespace {

// Calls under two copies of one name share its count; another name counts
// apart; the log keeps the order of the calls.
TEST(ServiceTrace, CountsEachServiceByName) {
  ServiceTrace trace({});
  const std::string first_copy = "SmmLocateProtocol";
  const std::string second_copy = "SmmLocateProtocol";
  const std::string other = "SmmAllocatePool";
  ASSERT_NE(first_copy.data(), second_copy.data());
  const std::string *calls[] = {&first_copy, &other, &second_copy, &first_copy, &other};
  for (const std::string *name : calls) (void)trace.Begin(*name, std::nullopt);
  const std::vector<ServiceCallRecord> &records = trace.Records();
  ASSERT_EQ(records.size(), 5u);
  const uint64_t expected[] = {1, 1, 2, 3, 2};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].sequence, i + 1);
    EXPECT_EQ(records[i].service, *calls[i]);
    EXPECT_EQ(records[i].service_call, expected[i]);
  }
}

}  // namespace
}  // namespace quorvel::emu::test
