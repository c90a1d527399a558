#pragma once
// The velmar.yml side of write_env_file (internal to the env_file family).
#include <cstdint>
#include <filesystem>
#include <ostream>

#include "support/result.hpp"

namespace velmar::commands::env_yaml {

enum class Provider { anthropic, openai, gemini, groq };

// Sets or removes `models` for `provider`, fills in `version` and `workspace` when missing,
// and deletes the file when nothing but those defaults remains. A malformed file is moved to
// velmar.yml.bak.<now_secs> with a notice on `notices`.
Result<void> update_velmar_yml(const std::filesystem::path& yml_path, Provider provider,
                               std::int64_t now_secs, std::ostream& notices);

}  // namespace velmar::commands::env_yaml
