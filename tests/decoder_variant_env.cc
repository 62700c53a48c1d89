// Runs the tests it is linked with on one variant of the token decoder,
// named by ITEMSIM_DECODER_VARIANT; all are skipped where the processor
// cannot run it.
#include <gtest/gtest.h>

#include "utils/records/decoder_variants.h"

namespace {

class DecoderVariantEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (!use_decoder_variant(DecoderVariant::ITEMSIM_DECODER_VARIANT)) {
      GTEST_SKIP() << "this processor cannot run the variant";
    }
  }
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new DecoderVariantEnvironment);

}  // namespace
