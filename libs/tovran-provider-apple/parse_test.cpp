#include "tovran-provider-apple/parse.hpp"

#include <gtest/gtest.h>

#include "tovran-provider-apple/devices.hpp"
#include "tovran-provider-apple/run.hpp"
#include "tovran-provider-apple/setup.hpp"

namespace tovran::provider::apple {
namespace {

using toolchain::Json;
using toolchain::RunTargetState;
using Strings = std::vector<std::string>;

TEST(ParseXcodeList, ListsAndDefaults) {
  struct Case {
    const char* text;
    Strings schemes, configurations;
  } cases[] = {
      {R"({"project":{"schemes":["App","Tests"],"configurations":["Debug","Beta","Release"]}})", {"App", "Tests"},
       {"Debug", "Beta", "Release"}},
      {R"({"project":{"schemes":["App"],"configurations":[]}})", {"App"}, {"Debug", "Release"}},
      {R"({"project":{"schemes":["App"]}})", {"App"}, {"Debug", "Release"}},
      {R"({"workspace":{"schemes":["W",3,null,"X"]}})", {"W", "X"}, {"Debug", "Release"}},
      {R"({"project":{"schemes":["P"]},"workspace":{"schemes":["W"]}})", {"P"}, {"Debug", "Release"}},
      {R"({"project":"odd","workspace":{"schemes":["W"]}})", {}, {"Debug", "Release"}},
      {R"({"project":{"schemes":"App","configurations":{"a":1}}})", {}, {"Debug", "Release"}},
      {R"({"other":{}})", {}, {}},
      {"not json", {}, {}},
      {R"({"project":{"schemes":["App")", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    auto l = parse_xcode_list(c.text);
    EXPECT_EQ(l.schemes, c.schemes) << c.text;
    EXPECT_EQ(l.configurations, c.configurations) << c.text;
  }
}

TEST(VariantsFrom, SchemeMajorWithTheContainer) {
  auto v = variants_from({{"A", "B"}, {"Debug", "Beta", "Release"}}, {"-workspace", "/r/A.xcworkspace"});
  ASSERT_EQ(v.size(), 6u);
  Strings ids;
  for (const auto& x : v) ids.push_back(x.id);
  EXPECT_EQ(ids, (Strings{"apple:A:Debug", "apple:A:Beta", "apple:A:Release", "apple:B:Debug", "apple:B:Beta",
                          "apple:B:Release"}));
  EXPECT_EQ(v[4].name, "B / Beta");
  EXPECT_EQ(v[4].provider_id, "apple");
  EXPECT_EQ(v[4].scheme, "B");
  EXPECT_EQ(v[4].configuration, "Beta");
  EXPECT_FALSE(v[4].module || v[4].build_type || v[4].flavor);
  EXPECT_TRUE(v[4].runnable);
  EXPECT_EQ(v[4].metadata, (toolchain::Metadata{{"container", Json({"-workspace", "/r/A.xcworkspace"})}}));
  EXPECT_EQ(variants_from({{"A"}, {"Debug"}}, {})[0].metadata.at("container"), Json::array());
  EXPECT_TRUE(variants_from({{}, {"Debug"}}, {}).empty());
  EXPECT_TRUE(variants_from({{"A"}, {}}, {}).empty());
}

TEST(ContainerArguments, FromTheFirstAppleMatch) {
  auto project = [](toolchain::Metadata meta, std::string provider = "apple") {
    toolchain::Project p{"id", "/work/app", "app", {}};
    p.matches.push_back(toolchain::ProjectMatch::make("node", 0.5f));
    auto m = toolchain::ProjectMatch::make(provider, 1.0f);
    m.metadata = std::move(meta);
    p.matches.push_back(m);
    return p;
  };
  using Opt = std::optional<Strings>;
  struct Case {
    toolchain::Project project;
    Opt expected;
  } cases[] = {
      {project({{"container", "App.xcworkspace"}, {"containerKind", "workspace"}}), Strings{"-workspace", "/work/app/App.xcworkspace"}},
      {project({{"container", "/abs/App.xcodeproj"}, {"containerKind", "project"}}), Strings{"-project", "/abs/App.xcodeproj"}},
      {project({{"container", "Package.swift"}, {"containerKind", "swiftpm"}}), Strings{}},
      {project({{"container", "App.xcodeproj"}}), Strings{}},
      {project({{"container", "App.xcodeproj"}, {"containerKind", 3}}), Strings{}},
      {project({{"containerKind", "project"}}), std::nullopt},
      {project({{"container", 5}, {"containerKind", "project"}}), std::nullopt},
      {project({{"container", "App.xcodeproj"}, {"containerKind", "project"}}, "flutter"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(container_arguments(c.project), c.expected);
}

TEST(RuntimeNamesAndXcodeVersion, Tables) {
  struct Name {
    const char* identifier;
    const char* name;
  } names[] = {
      {"com.apple.CoreSimulator.SimRuntime.iOS-17-2", "iOS 17.2"},
      {"com.apple.CoreSimulator.SimRuntime.watchOS-10-0", "watchOS 10.0"},
      {"com.apple.CoreSimulator.SimRuntime.xrOS-2-0", "xrOS 2.0"},
      {"iOS", "iOS"},
      {"a.b.", ""},
      {"x.tvOS-18-1-1", "tvOS 18.1.1"},
  };
  for (const auto& n : names) EXPECT_EQ(format_runtime_name(n.identifier), n.name) << n.identifier;

  struct Version {
    const char* text;
    std::optional<std::string> version;
  } versions[] = {
      {"Xcode 16.2\nBuild version 16C5032a\n", "16.2"},
      {"Xcode 15.0.1 beta\r\n", "15.0.1"},
      {"  Xcode 14.3  \n", "14.3"},
      {"Xcode", std::nullopt},
      {"Xcode ", std::nullopt},
      {"Xcode beta", std::nullopt},
      {"", std::nullopt},
      {"\nXcode 16.2", std::nullopt},
      {"xcode 16.2", std::nullopt},
  };
  for (const auto& v : versions) EXPECT_EQ(parse_xcode_version(v.text), v.version) << v.text;
}

TEST(ParseSimctlDevices, ReadsFiltersMapsAndSorts) {
  const char* text = R"({"devices":{
    "com.apple.CoreSimulator.SimRuntime.iOS-17-2":[
      {"udid":"U1","name":"iPhone 15","state":"Booted"},
      {"udid":"U2","name":"Apple TV","state":"Shutdown"},
      {"udid":"U3","name":"iPad","state":"Booted","isAvailable":true},
      {"udid":"U4","name":"Gone","state":"Booted","isAvailable":false},
      {"udid":"U5","name":"Made","state":"Creating","isAvailable":"no"},
      {"udid":"U6","name":"Stateless"},
      {"udid":7,"name":"Bad id"},
      {"udid":"U8"},
      "not an object"],
    "com.apple.CoreSimulator.SimRuntime.tvOS-18-0":{"not":"an array"},
    "com.apple.CoreSimulator.SimRuntime.watchOS-10-0":[{"udid":"U9","name":"Watch","state":"Shutting Down"},
      {"udid":"U10","name":"Boot","state":"Booting"}]}})";
  auto list = parse_simctl_devices(text);
  Strings order;
  for (const auto& t : list) order.push_back(t.name);
  EXPECT_EQ(order, (Strings{"iPad", "iPhone 15", "Apple TV", "Boot", "Made", "Stateless", "Watch"}));
  auto find = [&](const char* name) {
    return *std::find_if(list.begin(), list.end(), [&](const auto& t) { return t.name == name; });
  };
  EXPECT_EQ(find("Made").state, RunTargetState::unknown);
  EXPECT_EQ(find("Watch").state, RunTargetState::booting);
  EXPECT_EQ(find("Boot").state, RunTargetState::booting);
  EXPECT_EQ(find("Apple TV").state, RunTargetState::offline);
  const auto stateless = find("Stateless");
  EXPECT_EQ(stateless.state, RunTargetState::unknown);
  EXPECT_EQ(stateless.kind, toolchain::RunTargetKind::simulator);
  EXPECT_EQ(stateless.provider_id, "apple");
  EXPECT_EQ(stateless.description, "iOS 17.2");
  EXPECT_EQ(stateless.metadata, (toolchain::Metadata{{"udid", "U6"},
                                                      {"runtime", "com.apple.CoreSimulator.SimRuntime.iOS-17-2"},
                                                      {"runtimeName", "iOS 17.2"},
                                                      {"simctlState", "Unknown"}}));
  for (const char* bad : {"", "[]", R"({"devices":[]})", R"({"devices":{"r":[{"udid":"a")"})
    EXPECT_TRUE(parse_simctl_devices(bad).empty()) << bad;
}

TEST(ParseDevicectlDevices, IdentityPlatformAndConnection) {
  const char* text = R"({"result":{"devices":[
    {"hardwareProperties":{"udid":"D1","platform":"iOS"},"deviceProperties":{"name":"Phone","osVersionNumber":"17.4"},
     "connectionProperties":{"pairingState":"paired","tunnelState":"disconnected"}},
    {"hardwareProperties":{"udid":"D2","platform":"xrOS"},"deviceProperties":{"name":"Vision"},
     "connectionProperties":{"pairingState":"paired","tunnelState":"unavailable"}},
    {"identifier":"D3","deviceProperties":{"name":"NoHardware"},"connectionProperties":{"pairingState":"paired"}},
    {"hardwareProperties":{"platform":"appleTVOS"},"identifier":"D4","deviceProperties":{"name":"TV"},
     "connectionProperties":{"pairingState":"unpaired"}},
    {"hardwareProperties":{"udid":"D5","platform":"iPhoneOS"},"deviceProperties":{"name":"Old"}},
    {"hardwareProperties":{"udid":"D6","platform":"macOS"},"deviceProperties":{"name":"Mac"},
     "connectionProperties":{"pairingState":"paired","tunnelState":7}},
    {"hardwareProperties":{"udid":"D7"},"deviceProperties":{}},
    {"deviceProperties":{"name":"No id"}}]}})";
  auto list = devices::parse_devicectl_devices(text);
  struct Row {
    const char* id;
    const char* name;
    RunTargetState state;
    const char* description;
    const char* platform;
  } rows[] = {
      {"D1", "Phone", RunTargetState::online, "iOS 17.4", "iOS"},
      {"D2", "Vision", RunTargetState::offline, "visionOS", "visionOS"},
      {"D3", "NoHardware", RunTargetState::online, "iOS", "iOS"},
      {"D4", "TV", RunTargetState::offline, "tvOS", "tvOS"},
      {"D5", "Old", RunTargetState::offline, "iOS", "iOS"},
      {"D6", "Mac", RunTargetState::online, "macOS", "macOS"},
  };
  ASSERT_EQ(list.size(), std::size(rows));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].id, rows[i].id);
    EXPECT_EQ(list[i].name, rows[i].name);
    EXPECT_EQ(list[i].state, rows[i].state) << rows[i].id;
    EXPECT_EQ(list[i].description, rows[i].description);
    EXPECT_EQ(list[i].kind, toolchain::RunTargetKind::device);
    EXPECT_EQ(list[i].metadata,
              (toolchain::Metadata{{"udid", rows[i].id}, {"physical", true}, {"platform", rows[i].platform}}));
  }
  for (const char* bad : {"", "{}", R"({"result":{"devices":{}}})", R"({"result":[]})"})
    EXPECT_TRUE(devices::parse_devicectl_devices(bad).empty()) << bad;
}

TEST(ParseRuntimes, PlatformsDeviceTypesAndAvailability) {
  const char* text = R"({"runtimes":[
    {"platform":"iOS","identifier":"r.iOS-17-2","name":"iOS 17.2","version":"17.2",
     "supportedDeviceTypes":[{"identifier":"t.iphone","name":"iPhone 15","productFamily":"iPhone"},
                             {"identifier":"t.ipad","name":"iPad"},{"name":"no id"}]},
    {"platform":"xrOS","identifier":"r.xrOS-2-0","version":"2.0","isAvailable":false},
    {"platform":"macOS","identifier":"r.mac","version":"14.0"},
    {"platform":"tvOS","identifier":"r.tv","isAvailable":"yes"},
    {"platform":"watchOS","version":"10.0"},
    {"identifier":"r.none","version":"1.0"}]})";
  auto r = setup::parse_runtimes(text);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (setup::Runtime{"r.iOS-17-2", "iOS 17.2", "17.2",
                                  {{"t.iphone", "iPhone 15", "iPhone"}, {"t.ipad", "iPad", ""}}, true, SimPlatform::ios}));
  EXPECT_EQ(r[1], (setup::Runtime{"r.xrOS-2-0", "", "2.0", {}, false, SimPlatform::visionos}));
  EXPECT_TRUE(setup::parse_runtimes(R"({"runtimes":{}})").empty());
  EXPECT_TRUE(setup::parse_runtimes("[").empty());
}

TEST(ParseSimulatorRuntimes, RuntimesWithAUsableDevice) {
  const char* text = R"({"devices":{
    "a":[{"isAvailable":false},{"isAvailable":true}],
    "b":[{"isAvailable":false}],
    "c":[],
    "d":{"x":1},
    "e":[{"name":"no flag"}],
    "f":[{"isAvailable":"false"}]}})";
  EXPECT_EQ(setup::parse_simulator_runtimes(text), (Strings{"a", "e", "f"}));
  EXPECT_TRUE(setup::parse_simulator_runtimes(R"({"devices":[]})").empty());
}

TEST(ParseBuildSettings, FirstAppWithEveryMember) {
  using Pair = std::optional<std::pair<std::filesystem::path, std::string>>;
  struct Case {
    const char* text;
    Pair expected;
  } cases[] = {
      {R"([{"buildSettings":{"TARGET_BUILD_DIR":"/b","FULL_PRODUCT_NAME":"AppTests.xctest","PRODUCT_BUNDLE_IDENTIFIER":"t"}},
          {"buildSettings":{"TARGET_BUILD_DIR":"/b/Debug","FULL_PRODUCT_NAME":"App.app","PRODUCT_BUNDLE_IDENTIFIER":"com.x.app"}}])",
       std::pair{std::filesystem::path("/b/Debug/App.app"), std::string("com.x.app")}},
      {R"([{"buildSettings":{"TARGET_BUILD_DIR":"/b","FULL_PRODUCT_NAME":"App.app"}}])", std::nullopt},
      {R"([{"buildSettings":{"TARGET_BUILD_DIR":"/b","FULL_PRODUCT_NAME":"App.app","PRODUCT_BUNDLE_IDENTIFIER":1}}])", std::nullopt},
      {R"([{"buildSettings":"x"},{}])", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      {R"([{"buildSettings":{"TARGET_BUILD_DIR":"/b")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run::parse_build_settings(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tovran::provider::apple
