// Replays the parseMessage fuzzer's seed corpus through the fuzzer's own
// property checks (which abort on a violation).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(ParseMessageCorpus, EverySeedKeepsTheProperties) {
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(WM_PARSE_MESSAGE_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
    ++seeds;
  }
  EXPECT_GE(seeds, 5u);
}
