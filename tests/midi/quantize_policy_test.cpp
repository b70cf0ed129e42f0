/*
 * Checks parse_quantize_policy against a table of spellings, then that policies and their names
 * lead back to each other in both directions.
 */
#include "midi/quantize_policy.hpp"

#include <gtest/gtest.h>

namespace midi {
namespace {

TEST(QuantizePolicies, ReadTrimmedAndLoweredAnythingElseKeepsTheTiming) {
  struct Row {
    const char* text;
    QuantizePolicy policy;
  };
  // The last rows show that the whole name is needed, underscores included: neither snap nor snap
  // to grid is enough. Empty text is no error and reads as humanize.
  const Row rows[] = {{"snap_to_grid", QuantizePolicy::snap_to_grid},
                      {" Snap_To_Grid\t", QuantizePolicy::snap_to_grid},
                      {"humanize", QuantizePolicy::humanize},
                      {"HUMANIZE", QuantizePolicy::humanize},
                      {"", QuantizePolicy::humanize},
                      {"snap", QuantizePolicy::humanize},
                      {"snap to grid", QuantizePolicy::humanize}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_quantize_policy(row.text), row.policy);
  }
  for (const QuantizePolicy policy : {QuantizePolicy::snap_to_grid, QuantizePolicy::humanize}) {
    SCOPED_TRACE(quantize_policy_name(policy));
    EXPECT_EQ(parse_quantize_policy(quantize_policy_name(policy)), policy);
  }
  // Every policy a request model accepts reads as the policy of that name,
  // the default first.
  ASSERT_FALSE(QUANTIZE_POLICIES.empty());
  // The check above is fatal because front on an empty container is undefined.
  EXPECT_EQ(QUANTIZE_POLICIES.front(), quantize_policy_name(QuantizePolicy::snap_to_grid));
  for (const std::string& text : QUANTIZE_POLICIES)
    EXPECT_EQ(quantize_policy_name(parse_quantize_policy(text)), text);
}

}  // namespace
}  // namespace midi
