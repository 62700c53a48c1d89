// A kept token's roles in the pairs of its record: a source when its score
// is above threshold1, a neighbour when it is above threshold2 (NaN is
// neither). The one place the rule is written; a record's tokens are
// classified once as it comes in, and the tallies read the roles (held
// records keep them in their headers and bit sets).
#ifndef COTALLY_TOKEN_ROLES_H_
#define COTALLY_TOKEN_ROLES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::uint8_t kSourceRole = 1;
inline constexpr std::uint8_t kNeighbourRole = 2;

// Whether a token scoring `score` is a source, or a neighbour. Above is in
// float order, so NaN is above no threshold.
inline bool scores_as_source(float score, float threshold1) { return score > threshold1; }
inline bool scores_as_neighbour(float score, float threshold2) { return score > threshold2; }

// The roles of a token scoring `score`: kSourceRole, kNeighbourRole, both,
// or none (a token that is not kept). Above is in float order, so NaN is
// above no threshold.
inline std::uint8_t token_roles(float score, float threshold1, float threshold2) {
  return static_cast<std::uint8_t>((scores_as_source(score, threshold1) ? kSourceRole : 0) |
                                   (scores_as_neighbour(score, threshold2) ? kNeighbourRole : 0));
}

// roles[k], for every token k of `tokens` (anything with a `score`): its
// token_roles.
template <typename Tokens>
void classify_tokens(const Tokens& tokens, float threshold1, float threshold2,
                     std::vector<std::uint8_t>& roles) {
  roles.resize(tokens.size());
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    roles[k] = token_roles(tokens[k].score, threshold1, threshold2);
  }
}

inline bool is_source(std::uint8_t roles) { return (roles & kSourceRole) != 0; }
inline bool is_neighbour(std::uint8_t roles) { return (roles & kNeighbourRole) != 0; }

#endif  // COTALLY_TOKEN_ROLES_H_
