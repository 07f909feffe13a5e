/*
 * Runs the shared Store contract against MemoryStore, with a factory that builds a new, empty
 * store per test.
 */
#include "internal/secret/store.h"

#include "internal/secret/store_contract_test.h"

namespace varlo::secret {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, StoreContract, ::testing::Values(StoreFactory([] {
                           return std::make_unique<MemoryStore>();
                         })));

}  // namespace
}  // namespace varlo::secret
