// `Action`: the one result of a frame's screens. Screens never call the
// managers; they return one of these and `AuthApp::apply` does the work.
#pragma once

#include <string>
#include <variant>

namespace screens {

namespace action {
// The empty result, meaning nothing was clicked this frame; `is_none` tests for it.
struct None {
  bool operator==(const None&) const = default;
};
// Carries the provider to sign in with; `SignInAgain` has the same shape.
struct SignIn {
  std::string provider_id;
  bool operator==(const SignIn&) const = default;
};
struct SignInAgain {
  std::string provider_id;
  bool operator==(const SignInAgain&) const = default;
};
struct CancelSignIn {
  bool operator==(const CancelSignIn&) const = default;
};
struct SignOut {
  bool operator==(const SignOut&) const = default;
};
struct SignOutWithProvider {
  bool operator==(const SignOutWithProvider&) const = default;
};
struct DismissError {
  bool operator==(const DismissError&) const = default;
};
struct RetryProviders {
  bool operator==(const RetryProviders&) const = default;
};
struct CopySignInLink {
  bool operator==(const CopySignInLink&) const = default;
};
struct ReopenBrowser {
  bool operator==(const ReopenBrowser&) const = default;
};
// `Connect`, `Disconnect` and `CancelOperation` carry no payload: the variant alone says what to
// do.
struct Connect {
  bool operator==(const Connect&) const = default;
};
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};
struct CancelOperation {
  bool operator==(const CancelOperation&) const = default;
};
// Holds the switch's new state rather than a request to toggle it.
struct SetAutoConnect {
  bool value = false;
  bool operator==(const SetAutoConnect&) const = default;
};
struct GetWireGuard {
  bool operator==(const GetWireGuard&) const = default;
};
struct GetProfile {
  bool operator==(const GetProfile&) const = default;
};
struct DismissWelcome {
  bool operator==(const DismissWelcome&) const = default;
};
// Plan cards send this when the account is on free; `ContinueCurrentPlan` keeps an existing tier
// instead.
struct ChooseFreePlan {
  bool operator==(const ChooseFreePlan&) const = default;
};
struct ContinueCurrentPlan {
  bool operator==(const ContinueCurrentPlan&) const = default;
};
// Carries an offer id; a plan card also sends a pending purchase's offer id to reopen that
// payment.
struct BuyPlan {
  std::string offer_id;
  bool operator==(const BuyPlan&) const = default;
};
struct SeePlans {
  bool operator==(const SeePlans&) const = default;
};
struct LoadPurchaseHistory {
  bool operator==(const LoadPurchaseHistory&) const = default;
};
struct ClosePurchases {
  bool operator==(const ClosePurchases&) const = default;
};
struct LoadMorePurchases {
  bool operator==(const LoadMorePurchases&) const = default;
};
// Both fields are needed to name one transaction on its network.
struct ViewTransaction {
  std::string network;
  std::string hash;
  bool operator==(const ViewTransaction&) const = default;
};
}  // namespace action

// Compared by variant and payload. The order is the variants' numbering.
using Action = std::variant<action::None, action::SignIn, action::SignInAgain, action::CancelSignIn,
                            action::SignOut, action::SignOutWithProvider, action::DismissError,
                            action::RetryProviders, action::CopySignInLink, action::ReopenBrowser,
                            action::Connect, action::Disconnect, action::CancelOperation,
                            action::SetAutoConnect, action::GetWireGuard, action::GetProfile,
                            action::DismissWelcome, action::ChooseFreePlan, action::ContinueCurrentPlan,
                            action::BuyPlan, action::SeePlans, action::LoadPurchaseHistory,
                            action::ClosePurchases, action::LoadMorePurchases, action::ViewTransaction>;

// True only for `None`; the account page uses it to copy out the plan card's result only when
// there is one.
inline bool is_none(const Action& a) { return std::holds_alternative<action::None>(a); }

}  // namespace screens
