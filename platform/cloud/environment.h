#pragma once
// The process environment as an ordered list, injectable: credential chains and providers
// read it through this so that tests hand them a table instead.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloud {

// Every variable in the order of the environment block.
using EnvBlock = std::vector<std::pair<std::string, std::string>>;

EnvBlock process_env_block();
// The first variable of that exact name.
std::optional<std::string> env_lookup(const EnvBlock& env, std::string_view name);

}  // namespace cloud
