#pragma once

#include "tovran-toolchain/provider.hpp"

namespace tovran::provider::python {

// Recognises a Python project by its packaging and dependency files, weighted by how surely
// each one marks a project.
class PythonProjectProvider final : public toolchain::ProjectProvider {
 public:
  std::string id() const override { return "python"; }
  std::string name() const override { return "Python"; }
  std::optional<toolchain::ProjectMatch> detect(const toolchain::DetectContext& context) const override;
};

}  // namespace tovran::provider::python
