/*
 * Pins down the VPN error and state types: each error variant's position, text, detail handling
 * and equality, the wire names of quota directions, and the kinds and accessors of the connection
 * state. The first test checks its table against kVariantCount, so a variant added without a row
 * fails the run.
 */
#include "vpn/error.hpp"

#include <gtest/gtest.h>

#include <vector>

using vpn::Direction;
using vpn::Quota;
using vpn::VpnError;
using vpn::VpnState;
using Kind = VpnError::Kind;

TEST(VpnError, EveryVariantInOrderWithItsText) {
  struct Row {
    VpnError error;
    const char* text;
  };
  // Rows are listed in variant order, so each error's index() must equal its row position.
  const std::vector<Row> rows = {
      {VpnError::protection("x"), "VPN leak protection: x"},
      {VpnError::not_provisioned(), "no tunnel profile is provisioned for this account"},
      {VpnError::quota_reached({}), "the account's VPN data allowance has been used"},
      {VpnError::rate_limited(), "too many requests to the VPN service"},
      {VpnError::profile_unreadable("x"), "the tunnel profile could not be read: x"},
      {VpnError::invalid_profile("x"), "the tunnel profile is not valid WireGuard configuration: x"},
      {VpnError::wrong_account(), "this tunnel profile is assigned to a different account"},
      {VpnError::sign_in_rejected(), "the VPN service did not accept this sign-in"},
      {VpnError::service("x"), "the VPN service could not provide a profile: x"},
      {VpnError::not_installed(), "WireGuard is not installed"},
      {VpnError::driver_missing(), "the tunnel driver is missing"},
      {VpnError::tools_missing(), "WireGuard is installed, but without its command-line tools"},
      {VpnError::elevation_declined(), "administrator approval was declined"},
      {VpnError::tunnel_up("x"), "the tunnel could not be brought up: x"},
      {VpnError::tunnel_down("x"), "the tunnel could not be brought down: x"},
      {VpnError::connection_lost(), "the connection to the VPN server was lost"},
      {VpnError::busy(), "a tunnel operation is already in progress"},
      {VpnError::cancelled(), "the connection was cancelled"},
      {VpnError::unsupported(), "tunnels are not supported on this platform"},
  };
  ASSERT_EQ(rows.size(), VpnError::kVariantCount);
  int details = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].error.index(), i);
    EXPECT_EQ(rows[i].error.to_text(), rows[i].text);
    // The six kinds given "x" above are the ones counted here. quota_reached carries a Quota but
    // no detail text.
    if (VpnError::carries_detail(rows[i].error.kind())) ++details;
  }
  EXPECT_EQ(details, 6);
  EXPECT_EQ(vpn::kind_name(Kind::QuotaReached), "QuotaReached");
}

TEST(VpnError, DetailInsertedVerbatim) {
  EXPECT_EQ(VpnError::service("the response was too large").to_text(),
            "the VPN service could not provide a profile: the response was too large");
  // Detail for a kind that has none is dropped, so it cannot affect equality.
  EXPECT_EQ(VpnError(Kind::Busy, "ignored"), VpnError::busy());
  // The dropped detail does not appear in the text either.
  EXPECT_EQ(VpnError(Kind::Busy, "ignored").to_text(), "a tunnel operation is already in progress");
}

TEST(VpnError, Equality) {
  EXPECT_EQ(VpnError::service("a"), VpnError::service("a"));
  EXPECT_NE(VpnError::service("a"), VpnError::service("b"));
  EXPECT_NE(VpnError::service("a"), VpnError::tunnel_up("a"));
  EXPECT_NE(VpnError::busy(), VpnError::cancelled());

  // Each Quota field takes part in equality: a later or absent resets_at, the direction and the
  // flags each make errors differ.
  Quota q{Direction::Upload, true, false, 100};
  Quota later = q;
  later.resets_at = 101;
  Quota unknown = q;
  unknown.resets_at.reset();
  EXPECT_EQ(VpnError::quota_reached(q), VpnError::quota_reached(q));
  EXPECT_NE(VpnError::quota_reached(q), VpnError::quota_reached(later));
  EXPECT_NE(VpnError::quota_reached(q), VpnError::quota_reached(unknown));
  Quota other_dir = q;
  other_dir.direction = Direction::Download;
  EXPECT_NE(VpnError::quota_reached(q), VpnError::quota_reached(other_dir));
  Quota flags = q;
  flags.monthly = true;
  EXPECT_NE(VpnError::quota_reached(q), VpnError::quota_reached(flags));
  // Same sentence whatever the payload.
  EXPECT_EQ(VpnError::quota_reached(q).to_text(), VpnError::quota_reached(later).to_text());
  // quota() points at the payload for QuotaReached and is null for other kinds.
  ASSERT_NE(VpnError::quota_reached(q).quota(), nullptr);
  EXPECT_EQ(VpnError::busy().quota(), nullptr);

  VpnError copy = VpnError::protection("detail");
  VpnError moved = copy;
  // A copy keeps kind and detail, so it compares equal.
  EXPECT_EQ(copy, moved);
}

TEST(Direction, WireNames) {
  for (Direction d : {Direction::Download, Direction::Upload, Direction::DownloadAndUpload}) {
    // Every direction survives a round trip through its wire name.
    EXPECT_EQ(vpn::direction_from_wire(vpn::wire_name(d)), d);
  }
  EXPECT_EQ(vpn::wire_name(Direction::DownloadAndUpload), "download_and_upload");
  // Parsing is case-sensitive, and empty text is refused.
  EXPECT_FALSE(vpn::direction_from_wire("Download"));
  EXPECT_FALSE(vpn::direction_from_wire(""));
}

TEST(VpnState, KindsAndAccessors) {
  // A default-constructed state is NoProfile.
  VpnState s;
  EXPECT_EQ(s.kind(), VpnState::Kind::NoProfile);

  s = VpnState::Connected{"alice", false, std::nullopt};
  EXPECT_EQ(s.kind(), VpnState::Kind::Connected);
  EXPECT_EQ(s.profile(), "alice");
  EXPECT_FALSE(s.get<VpnState::Connected>()->public_ip);  // still connected without an address

  // A Failed state without a profile: profile() is empty, while error() points at the stored
  // error.
  s = VpnState::Failed{std::nullopt, VpnError::quota_reached({})};
  ASSERT_NE(s.error(), nullptr);
  EXPECT_EQ(s.error()->kind(), Kind::QuotaReached);
  EXPECT_FALSE(s.profile());

  VpnState a = VpnState::Ready{"p", true};
  VpnState b = a;
  EXPECT_EQ(a, b);
  // The boolean in Ready takes part in equality.
  EXPECT_NE(a, VpnState(VpnState::Ready{"p", false}));
  EXPECT_EQ(vpn::kind_name(VpnState::Kind::Cancelling), "Cancelling");
  EXPECT_EQ(VpnState(VpnState::Unavailable{VpnError::driver_missing()}).kind(), VpnState::Kind::Unavailable);
}
