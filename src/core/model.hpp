// Models clients draw entities and model blocks with: one file beside the mod that
// registered it, as the server carries it to clients.
#pragma once

#include <optional>
#include <string>

namespace vossik_core::model {

struct ModelFile {
  std::string id;                      // the qualified model id
  std::string mod_id;                  // the mod that first registered the id
  std::string file;                    // as the mod wrote it
  float scale = 1.0f;                  // 0.01..=64
  std::optional<std::string> texture;  // an image beside the mod, as the mod wrote it
  bool operator==(const ModelFile&) const = default;
};

}  // namespace vossik_core::model
