// Writes the seed corpus of the message fuzzers: for every topic type a default and
// a filled value, little- and big-endian, plus the worked examples.
//   msgs_write_seed_corpus tests/msgs/fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "msgs/mox_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/mox_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/mox_msgs/msg/RPCRequestPubSubTypes.h"
#include "msgs/mox_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/AllExtraStreamDataPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/EventLogPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCRequestPubSubTypes.h"
#include "common/msgs_samples.h"
#include "msgs_test_util.h"

namespace {

// Corpus root taken from the single command-line argument; main sets it before the first Seeds
// call, since WriteFile joins every output path onto it.
std::filesystem::path g_root;

// Writes the bytes as one binary file dir/name under the root, creating dir and any missing
// parents first; a file already there is overwritten by the ofstream.
void WriteFile(const std::string& dir, const std::string& name, const msgs_test::Bytes& bytes) {
  const auto folder = g_root / dir;
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes two seeds per value: name holds the payload as the type support encodes it, and
// name_big_endian holds the same value with a big-endian header and body built by the message's
// own serialize, so the fuzzer starts from both byte orders.
template <class TS>
void Seeds(const std::string& dir, const std::string& name, const typename TS::type& value) {
  WriteFile(dir, name, msgs_test::EncodePayload<TS>(value));
  WriteFile(dir, name + "_big_endian", msgs_test::EncodeBigEndianPayload(value));
}

}  // namespace

// Each Seeds call below adds two files, so the twenty-one calls write forty-two seeds spread over
// one folder per topic type.
int main(int argc, char** argv) {
  // Exactly one argument is accepted; anything else prints the usage line and exits with 2 before
  // any file is written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  using namespace msgs_test;
  namespace mox = mox_msgs::msg;
  namespace jeb = tavrel_jeb_msgs::msg;

  // Folder names follow the namespace_Type pattern of the fuzz target sources, for example
  // std_msgs_Bool for the Bool target.
  Seeds<std_msgs::msg::BoolPubSubType>("std_msgs_Bool", "default", std_msgs::msg::Bool());
  Seeds<std_msgs::msg::BoolPubSubType>("std_msgs_Bool", "true", FilledBool());
  Seeds<mox::RealtimeStatesPubSubType>("mox_msgs_RealtimeStates", "default", mox::RealtimeStates());
  Seeds<mox::RealtimeStatesPubSubType>("mox_msgs_RealtimeStates", "example", RealtimeStatesExample());
  Seeds<mox::RealtimeStatesPubSubType>("mox_msgs_RealtimeStates", "filled", FilledRealtimeStates());
  Seeds<mox::RPCRequestPubSubType>("mox_msgs_RPCRequest", "default", mox::RPCRequest());
  Seeds<mox::RPCRequestPubSubType>("mox_msgs_RPCRequest", "example", RpcRequestExample());
  Seeds<mox::RPCRequestPubSubType>("mox_msgs_RPCRequest", "filled", FilledRpcRequest());
  Seeds<mox::RPCReplyPubSubType>("mox_msgs_RPCReply", "default", mox::RPCReply());
  Seeds<mox::RPCReplyPubSubType>("mox_msgs_RPCReply", "filled", FilledRpcReply());
  Seeds<mox::MotionCommandsPubSubType>("mox_msgs_MotionCommands", "default", mox::MotionCommands());
  Seeds<mox::MotionCommandsPubSubType>("mox_msgs_MotionCommands", "filled", FilledMotionCommands());
  Seeds<jeb::RPCRequestPubSubType>("tavrel_jeb_msgs_RPCRequest", "filled", FilledJebRpcRequest());
  Seeds<jeb::RPCReplyPubSubType>("tavrel_jeb_msgs_RPCReply", "default", jeb::RPCReply());
  Seeds<jeb::RPCReplyPubSubType>("tavrel_jeb_msgs_RPCReply", "filled", FilledJebRpcReply());
  Seeds<jeb::EventLogPubSubType>("tavrel_jeb_msgs_EventLog", "default", jeb::EventLog());
  Seeds<jeb::EventLogPubSubType>("tavrel_jeb_msgs_EventLog", "filled", FilledEventLog());
  Seeds<jeb::AllBasicStreamDataPubSubType>("tavrel_jeb_msgs_AllBasicStreamData", "default",
                                           jeb::AllBasicStreamData());
  // The 7 passed here is the same argument the robustness and type-support tests use for their
  // filled stream sample.
  Seeds<jeb::AllBasicStreamDataPubSubType>("tavrel_jeb_msgs_AllBasicStreamData", "seven_joints",
                                           FilledAllBasicStreamData(7));
  Seeds<jeb::AllExtraStreamDataPubSubType>("tavrel_jeb_msgs_AllExtraStreamData", "default",
                                           jeb::AllExtraStreamData());
  Seeds<jeb::AllExtraStreamDataPubSubType>("tavrel_jeb_msgs_AllExtraStreamData", "filled",
                                           FilledAllExtraStreamData());
  return 0;
}
