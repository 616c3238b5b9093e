#include "screens/a11y.hpp"

namespace screens::toolkit::a11y {

namespace {

bool same_entry(const A11yNode& a, const A11yNode& b) {
  if (a.role != b.role || a.interactive != b.interactive) return false;
  return a.interactive ? a.id == b.id : a.label == b.label;
}

}  // namespace

void match(const std::vector<A11yNode>& before, const std::vector<A11yNode>& after, std::vector<int>& out,
           std::vector<char>& taken) {
  out.assign(after.size(), -1);
  taken.assign(before.size(), 0);
  // The same entry, searched forward from the last match so order is kept.
  std::size_t from = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    for (std::size_t j = from; j < before.size(); ++j) {
      if (!taken[j] && same_entry(before[j], after[i])) {
        out[i] = static_cast<int>(j);
        taken[j] = 1;
        from = j + 1;
        break;
      }
    }
  }
  // A text of the same role between the same two matches: the same line
  // with new words (a title, an explanation, a status line).
  int previous = -1;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (out[i] >= 0) {
      previous = out[i];
      continue;
    }
    if (after[i].interactive) continue;
    int next = static_cast<int>(before.size());
    for (std::size_t k = i + 1; k < after.size(); ++k) {
      if (out[k] >= 0) {
        next = out[k];
        break;
      }
    }
    for (int j = previous + 1; j < next; ++j) {
      const A11yNode& candidate = before[static_cast<std::size_t>(j)];
      if (!taken[static_cast<std::size_t>(j)] && !candidate.interactive && candidate.role == after[i].role) {
        out[i] = j;
        taken[static_cast<std::size_t>(j)] = 1;
        previous = j;
        break;
      }
    }
  }
}

bool is_control(const A11yNode& node) { return node.interactive; }

std::string_view action_name(const A11yNode& node) { return node.role == Role::Switch ? "toggle" : "click"; }

}  // namespace screens::toolkit::a11y
