#include "tovran-toolchain/json.hpp"

#include <cmath>
#include <initializer_list>
#include <vector>

#include "tovran-work/names.hpp"
#include "tovran-work/text.hpp"

namespace tovran::toolchain {
namespace {

using Fail = std::unexpected<std::string>;

// A path is whatever bytes the file system holds; JS sees and hands back its shown name.
std::expected<Json, std::string> path_text(const std::filesystem::path& p) { return Json(text::name_text(p.native())); }

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json confidence_json(float c) {
  if (!std::isfinite(c)) return nullptr;
  return static_cast<double>(c);
}

}  // namespace

Json copied(const Json& from) {
  Json out;
  std::vector<std::pair<const Json*, Json*>> pending{{&from, &out}};
  while (!pending.empty()) {
    auto [source, target] = pending.back();
    pending.pop_back();
    if (source->is_array()) {
      *target = Json::array();
      auto& list = target->get_ref<Json::array_t&>();
      list.resize(source->size());  // sized once, so the targets below stay where they are
      for (std::size_t i = 0; i < list.size(); ++i) pending.emplace_back(&(*source)[i], &list[i]);
    } else if (source->is_object()) {
      *target = Json::object();
      auto& members = target->get_ref<Json::object_t&>();
      for (const auto& [key, value] : source->get_ref<const Json::object_t&>()) pending.emplace_back(&value, &members[key]);
    } else {
      *target = *source;
    }
  }
  return out;
}

namespace {

// Reads the members of one record from an object (by name) or a positional array (by order).
class Members {
 public:
  Members(const Json& j, const char* record, std::initializer_list<const char*> names) : j_(j), record_(record), names_(names) {}

  std::optional<std::string> shape_error() const {
    if (j_.is_object()) return std::nullopt;
    if (j_.is_array()) {
      if (j_.size() == names_.size()) return std::nullopt;
      return "invalid length " + std::to_string(j_.size()) + ", expected " + record_ + " with " + std::to_string(names_.size()) +
             " elements";
    }
    return std::string("invalid type: expected ") + record_;
  }

  // The member's value, or nullptr when it is missing.
  const Json* find(std::size_t index) const {
    if (j_.is_array()) return &j_[index];
    auto it = j_.find(names_[index]);
    return it == j_.end() ? nullptr : &*it;
  }

  std::expected<std::string, std::string> text(std::size_t index) const {
    const Json* v = find(index);
    if (!v) return Fail(missing(index));
    if (!v->is_string()) return Fail(wrong(index, "a string"));
    return v->get<std::string>();
  }

  // A path as a JSON value from JS holds it (surrogates kept), read back to its bytes.
  std::expected<std::string, std::string> path(std::size_t index) const {
    auto shown = text(index);
    if (!shown) return shown;
    auto bytes = text::name_bytes(std::string_view(*shown));
    if (!bytes) return Fail(std::string("`") + names_[index] + "` of " + record_ + " stands for no bytes: it holds a lone surrogate no name is shown with");
    return std::move(*bytes);
  }

  std::expected<std::optional<std::string>, std::string> optional_text(std::size_t index) const {
    const Json* v = find(index);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return Fail(wrong(index, "a string"));
    return std::optional<std::string>(v->get<std::string>());
  }

  std::expected<float, std::string> number(std::size_t index) const {
    const Json* v = find(index);
    if (!v) return Fail(missing(index));
    if (!v->is_number()) return Fail(wrong(index, "a number"));
    return static_cast<float>(v->get<double>());
  }

  std::expected<bool, std::string> boolean(std::size_t index) const {
    const Json* v = find(index);
    if (!v) return Fail(missing(index));
    if (!v->is_boolean()) return Fail(wrong(index, "a boolean"));
    return v->get<bool>();
  }

  std::expected<std::vector<std::string>, std::string> texts(std::size_t index) const {
    const Json* v = find(index);
    if (!v) return Fail(missing(index));
    if (!v->is_array()) return Fail(wrong(index, "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) return Fail(wrong(index, "a sequence of strings"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  std::expected<Metadata, std::string> metadata(std::size_t index) const {
    const Json* v = find(index);
    if (!v) return Fail(missing(index));
    if (!v->is_object()) return Fail(wrong(index, "a map"));
    Metadata out;
    for (auto it = v->begin(); it != v->end(); ++it) out.emplace(it.key(), copied(it.value()));
    return out;
  }

  std::expected<std::vector<Json>, std::string> list(std::size_t index) const {
    const Json* v = find(index);
    if (!v) return Fail(missing(index));
    if (!v->is_array()) return Fail(wrong(index, "a sequence"));
    std::vector<Json> out;
    out.reserve(v->size());
    for (const Json& e : *v) out.push_back(copied(e));
    return out;
  }

 private:
  std::string missing(std::size_t index) const { return std::string("missing field `") + names_[index] + "`"; }
  std::string wrong(std::size_t index, const char* expected) const {
    return std::string("invalid type for `") + names_[index] + "` of " + record_ + ": expected " + expected;
  }

  const Json& j_;
  const char* record_;
  std::vector<const char*> names_;
};

}  // namespace

Json to_json(ToolchainSource v) { return word(v); }

std::expected<Json, std::string> to_json(const ProjectMatch& v) {
  Json j = Json::object();
  j["provider_id"] = v.provider_id;
  j["confidence"] = confidence_json(v.confidence);
  j["name"] = optional_text(v.name);
  j["markers"] = v.markers;
  j["metadata"] = Json::object();
  for (const auto& [k, value] : v.metadata) j["metadata"][k] = value;
  return j;
}

std::expected<Json, std::string> to_json(const Project& v) {
  auto root = path_text(v.root_path);
  if (!root) return root;
  auto matches = to_json(v.matches);
  if (!matches) return matches;
  Json j = Json::object();
  j["id"] = v.id;
  j["root_path"] = std::move(*root);
  j["name"] = v.name;
  j["matches"] = std::move(*matches);
  return j;
}

std::expected<Json, std::string> to_json(const BuildVariant& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["provider_id"] = v.provider_id;
  j["module"] = optional_text(v.module);
  j["build_type"] = optional_text(v.build_type);
  j["flavor"] = optional_text(v.flavor);
  j["scheme"] = optional_text(v.scheme);
  j["configuration"] = optional_text(v.configuration);
  j["runnable"] = v.runnable;
  j["metadata"] = Json::object();
  for (const auto& [k, value] : v.metadata) {
    // A module's folder, which the host joins to the root to find the module's outputs.
    const bool folder = k == "moduleDirectory" && value.is_string();
    j["metadata"][k] = folder ? Json(text::name_text(value.get_ref<const std::string&>())) : value;
  }
  return j;
}

std::expected<Json, std::string> to_json(const Task& v) {
  auto cwd = path_text(v.cwd);
  if (!cwd) return cwd;
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["description"] = optional_text(v.description);
  j["provider_id"] = v.provider_id;
  j["group"] = word(v.group);
  // The program may be a tool's own path, handed back to start the task.
  j["command"] = text::name_text(v.command);
  j["args"] = v.args;
  j["cwd"] = std::move(*cwd);
  j["env"] = Json::object();
  for (const auto& [k, value] : v.env) j["env"][k] = value;
  j["problem_matchers"] = v.problem_matchers;
  j["from_project_content"] = v.from_project_content;
  return j;
}

std::expected<Json, std::string> to_json(const RunTarget& v) {
  Json j = Json::object();
  // A device's serial is whatever bytes adb printed, and is handed back to adb to reach it.
  j["id"] = text::name_text(v.id);
  j["name"] = v.name;
  j["provider_id"] = v.provider_id;
  j["kind"] = word(v.kind);
  j["state"] = word(v.state);
  j["description"] = optional_text(v.description);
  j["metadata"] = Json::object();
  for (const auto& [k, value] : v.metadata) {
    const bool serial = k == "serial" && value.is_string();
    j["metadata"][k] = serial ? Json(text::name_text(value.get_ref<const std::string&>())) : value;
  }
  return j;
}

std::expected<Json, std::string> to_json(const ToolchainInstallation& v) {
  auto root = path_text(v.root_path);
  if (!root) return root;
  Json tools = Json::object();
  for (const auto& [name, path] : v.tools) {
    auto p = path_text(path);
    if (!p) return p;
    tools[name] = std::move(*p);
  }
  Json j = Json::object();
  j["toolchain_id"] = v.toolchain_id;
  j["root_path"] = std::move(*root);
  j["version"] = optional_text(v.version);
  j["tools"] = std::move(tools);
  j["source"] = word(v.source);
  return j;
}

std::expected<Json, std::string> to_json(const Problem& v) {
  Json j = Json::object();
  j["message"] = v.message;
  j["remedy"] = optional_text(v.remedy);
  j["severity"] = word(v.severity);
  return j;
}

std::expected<ProjectMatch, std::string> project_match_from_json(const Json& j) {
  Members m(j, "struct ProjectMatch", {"provider_id", "confidence", "name", "markers", "metadata"});
  if (auto e = m.shape_error()) return Fail(*e);
  ProjectMatch out;
  auto provider_id = m.text(0);
  if (!provider_id) return Fail(provider_id.error());
  auto confidence = m.number(1);
  if (!confidence) return Fail(confidence.error());
  auto name = m.optional_text(2);
  if (!name) return Fail(name.error());
  auto markers = m.texts(3);
  if (!markers) return Fail(markers.error());
  auto metadata = m.metadata(4);
  if (!metadata) return Fail(metadata.error());
  out.provider_id = std::move(*provider_id);
  out.confidence = *confidence;
  out.name = std::move(*name);
  out.markers = std::move(*markers);
  out.metadata = std::move(*metadata);
  return out;
}

std::expected<std::vector<ProjectMatch>, std::string> project_matches_from_json(const Json& j) {
  if (!j.is_array()) return Fail("invalid type: expected a sequence of struct ProjectMatch");
  std::vector<ProjectMatch> out;
  for (const auto& e : j) {
    auto match = project_match_from_json(e);
    if (!match) return Fail(match.error());
    out.push_back(std::move(*match));
  }
  return out;
}

std::expected<Project, std::string> project_from_json(const Json& j) {
  Members m(j, "struct Project", {"id", "root_path", "name", "matches"});
  if (auto e = m.shape_error()) return Fail(*e);
  auto id = m.text(0);
  if (!id) return Fail(id.error());
  auto root = m.path(1);
  if (!root) return Fail(root.error());
  auto name = m.text(2);
  if (!name) return Fail(name.error());
  auto list = m.list(3);
  if (!list) return Fail(list.error());
  auto matches = project_matches_from_json(Json(std::move(*list)));
  if (!matches) return Fail(matches.error());
  Project out;
  out.id = std::move(*id);
  out.root_path = std::move(*root);
  out.name = std::move(*name);
  out.matches = std::move(*matches);
  return out;
}

std::expected<BuildVariant, std::string> build_variant_from_json(const Json& j) {
  Members m(j, "struct BuildVariant",
            {"id", "name", "provider_id", "module", "build_type", "flavor", "scheme", "configuration", "runnable", "metadata"});
  if (auto e = m.shape_error()) return Fail(*e);
  BuildVariant out;
  for (auto [index, field] : {std::pair{0, &out.id}, {1, &out.name}, {2, &out.provider_id}}) {
    auto v = m.text(index);
    if (!v) return Fail(v.error());
    *field = std::move(*v);
  }
  for (auto [index, field] : {std::pair{3, &out.module}, {4, &out.build_type}, {5, &out.flavor}, {6, &out.scheme}, {7, &out.configuration}}) {
    auto v = m.optional_text(index);
    if (!v) return Fail(v.error());
    *field = std::move(*v);
  }
  auto runnable = m.boolean(8);
  if (!runnable) return Fail(runnable.error());
  auto metadata = m.metadata(9);
  if (!metadata) return Fail(metadata.error());
  out.runnable = *runnable;
  out.metadata = std::move(*metadata);
  return out;
}

}  // namespace tovran::toolchain
