// The nftables form of the protection rules: one table of family inet,
// replaced and removed as a whole in single `nft -f` transactions.
#pragma once

#include <string>
#include <string_view>

#include "vpn/protection/mod.hpp"

namespace vpn::protection {

inline constexpr std::string_view kNftFamily = "inet";
inline constexpr std::string_view kNftTable = "quorvelink";

// The script that replaces (or creates) the table with the rules for `policy`.
std::string nft_install_script(const Policy& policy);
// The script that deletes the table, and succeeds when there is none.
std::string nft_remove_script();

}  // namespace vpn::protection
