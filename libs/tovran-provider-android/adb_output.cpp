#include "tovran-provider-android/adb_output.hpp"

#include <algorithm>
#include <unordered_set>

#include "tovran-work/text.hpp"

namespace tovran::provider::android {
namespace {

using toolchain::Json;
using toolchain::RunTarget;
using toolchain::RunTargetKind;
using toolchain::RunTargetState;

std::string underscores_to_blanks(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

RunTargetState adb_state(std::string_view word) {
  if (word == "device") return RunTargetState::online;
  if (word == "offline" || word == "bootloader" || word == "unauthorized") return RunTargetState::offline;
  if (word == "connecting" || word == "authorizing") return RunTargetState::booting;
  return RunTargetState::unknown;
}

// Words split at Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t at = pos;
    char32_t c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      ++pos;
    } else if (text::valid_prefix(s.substr(pos, 4)) > 0) {
      c = text::next_code_point(s, pos);
    } else {
      c = 0;
      ++pos;
    }
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool has_white_space(std::string_view s) { return words(s).size() != 1 || words(s).front().size() != s.size(); }

}  // namespace

std::optional<std::string> emulator_avd_name(std::string_view text) {
  for (std::string_view line : text::lines(text)) {
    line = text::trim(line);
    if (!line.empty() && line != "OK") return std::string(line);
  }
  return std::nullopt;
}

std::vector<RunTarget> parse_adb_devices(std::string_view text) {
  std::vector<RunTarget> out;
  std::unordered_set<std::string_view> serials;
  for (std::string_view line : text::lines(text)) {
    if (out.size() >= MAX_LISTED_TARGETS) break;
    line = text::trim(line);
    if (line.empty() || line.starts_with("List of devices") || line.starts_with("*") || line.starts_with("adb server")) continue;
    auto w = words(line);
    if (w.size() < 2 || !serials.insert(w[0]).second) continue;
    const std::string serial(w[0]), state(w[1]);
    std::map<std::string, std::string> fields;
    for (std::size_t i = 2; i < w.size(); ++i) {
      auto colon = w[i].find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      fields[std::string(w[i].substr(0, colon))] = std::string(w[i].substr(colon + 1));
    }
    RunTarget t;
    t.id = serial;
    t.name = fields.contains("model") ? underscores_to_blanks(fields["model"]) : serial;
    t.provider_id = "android";
    t.kind = serial.starts_with("emulator-") ? RunTargetKind::emulator : RunTargetKind::device;
    t.state = adb_state(state);
    if (state == "unauthorized") t.description = "Unauthorized. Accept the debugging prompt on the device";
    else if (fields.contains("device")) t.description = fields["device"];
    t.metadata["serial"] = serial;
    t.metadata["adbState"] = state;
    for (const auto& [k, v] : fields) t.metadata[k] = v;
    out.push_back(std::move(t));
  }
  return out;
}

Properties parse_getprop(std::string_view text) {
  Properties out;
  for (std::string_view line : text::lines(text)) {
    line = text::trim(line);
    if (!line.starts_with('[')) continue;
    auto close = line.find("]:");
    if (close == std::string_view::npos) continue;
    std::string key(line.substr(1, close - 1));
    std::string_view rest = text::trim(line.substr(close + 2));
    if (rest.size() < 2 || rest.front() != '[' || rest.back() != ']') continue;
    out[std::move(key)] = std::string(rest.substr(1, rest.size() - 2));
  }
  return out;
}

RunTarget avd_target(const std::string& name, const AvdDetails& details) {
  RunTarget t;
  if (auto based = details.find("Based on"); based != details.end()) {
    std::string_view d = based->second;
    d = text::trim(d.substr(0, d.find("Tag/ABI:")));
    if (d.ends_with(')')) {
      if (auto open = d.rfind('('); open != std::string_view::npos) d = text::trim(d.substr(0, open));
    }
    if (!d.empty()) t.description = std::string(d);
  }
  if (!t.description)
    if (auto target = details.find("Target"); target != details.end()) t.description = target->second;
  t.metadata["avdName"] = name;
  for (const auto& [k, v] : details) t.metadata[k] = v;
  t.id = "avd:" + name;
  t.name = underscores_to_blanks(name);
  t.provider_id = "android";
  t.kind = RunTargetKind::emulator;
  t.state = RunTargetState::offline;
  return t;
}

std::vector<RunTarget> parse_avd_list(std::string_view text) {
  std::vector<RunTarget> out;
  AvdDetails block;
  bool valid = true;
  auto close = [&] {
    auto name = block.find("Name");
    if (valid && name != block.end() && !name->second.empty() && out.size() < MAX_LISTED_TARGETS)
      out.push_back(avd_target(name->second, block));
    block.clear();
  };
  for (std::string_view line : text::lines(text)) {
    if (out.size() >= MAX_LISTED_TARGETS) break;
    line = text::trim(line);
    if (line.empty()) continue;
    if (line.size() >= 3 && line.find_first_not_of('-') == std::string_view::npos) {
      close();
      continue;
    }
    std::string lowered(line);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered.find("could not be loaded") != std::string::npos) {
      close();
      valid = false;
      continue;
    }
    if (line.starts_with("Available Android Virtual Devices")) {
      close();
      valid = true;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(text::trim(line.substr(0, colon)));
    if (key.empty()) continue;
    if (key == "Name" && block.contains("Name")) close();
    block[key] = std::string(text::trim(line.substr(colon + 1)));
  }
  close();
  return out;
}

std::vector<std::string> parse_avd_names(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text::lines(text)) {
    if (out.size() >= MAX_LISTED_TARGETS) break;
    line = text::trim(line);
    if (!line.empty() && !has_white_space(line)) out.emplace_back(line);
  }
  return out;
}

std::string serial_of(const RunTarget& target) {
  auto it = target.metadata.find("serial");
  if (it != target.metadata.end() && it->second.is_string()) return it->second.get<std::string>();
  return target.id;
}

void sort_targets(std::vector<RunTarget>& list) {
  std::stable_sort(list.begin(), list.end(), [](const RunTarget& a, const RunTarget& b) {
    const bool a_on = a.state == RunTargetState::online, b_on = b.state == RunTargetState::online;
    if (a_on != b_on) return a_on;
    return a.name < b.name;
  });
}

std::vector<RunTarget> merge_emulator_targets(std::vector<RunTarget> avds, std::vector<RunTarget> running,
                                              const std::map<std::string, std::string>& names) {
  std::vector<std::pair<RunTarget, std::string>> pairs;
  for (auto& r : running) {
    std::string serial = serial_of(r);
    pairs.emplace_back(std::move(r), std::move(serial));
  }
  for (RunTarget& avd : avds) {
    auto name = avd.metadata.find("avdName");
    if (name == avd.metadata.end() || !name->second.is_string()) continue;
    const std::string wanted = name->second.get<std::string>();
    auto match = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) {
      auto n = names.find(p.second);
      return n != names.end() && n->second == wanted;
    });
    if (match == pairs.end()) continue;
    avd.state = match->first.state == RunTargetState::offline ? RunTargetState::booting : match->first.state;
    for (const auto& [k, v] : match->first.metadata) avd.metadata[k] = v;
    avd.metadata["serial"] = match->second;
    pairs.erase(match);
  }
  for (auto& p : pairs) avds.push_back(std::move(p.first));
  sort_targets(avds);
  return avds;
}

}  // namespace tovran::provider::android
