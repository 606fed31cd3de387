/*
 * Checks the value semantics of the index and store configuration types: the defaults of each
 * index kind, the zero answers for parameters a kind does not have, and independence of copies.
 * Index configs are read through the IndexConfig base and copied with clone(), which must keep the
 * concrete class.
 */
#include "core/index_config.h"
#include "core/store_config.h"

#include <gtest/gtest.h>

namespace zelvor {
namespace {

TEST(IndexConfigTest, DefaultsPerKind) {
  IndexIVFPQ pq;
  EXPECT_EQ(pq.dimension, 0u);
  EXPECT_EQ(pq.metric, DistanceMetric::Euclidean);
  EXPECT_EQ(pq.index_type, IndexType::IVFPQ);
  EXPECT_EQ(pq.n_lists(), 1u);
  EXPECT_EQ(pq.pq_dim(), 0u);
  EXPECT_EQ(pq.pq_bits(), 8u);
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(pq.embedding_model.has_value());
  EXPECT_EQ(*pq.embedding_model, "");

  IndexIVFSQ sq;
  EXPECT_EQ(sq.index_type, IndexType::IVFSQ);
  EXPECT_EQ(sq.sq_bits(), 16u);
  EXPECT_EQ(IndexIVF().index_type, IndexType::IVF);
  EXPECT_EQ(IndexIVFFlat().index_type, IndexType::IVFFLAT);
}

TEST(IndexConfigTest, KindsWithoutAFieldAnswerZero) {
  IndexIVFPQ pq(16, 4, 8);
  IndexIVFSQ sq(16, 8);
  IndexIVF ivf(16);
  IndexIVFFlat flat(16);
  EXPECT_EQ(pq.sq_bits(), 0u);
  EXPECT_EQ(sq.pq_dim(), 0u);
  EXPECT_EQ(sq.pq_bits(), 0u);
  // The casts give both list elements one type; a braced list of two different pointer types would
  // not compile here.
  for (const IndexConfig* config : {static_cast<const IndexConfig*>(&ivf), static_cast<const IndexConfig*>(&flat)}) {
    EXPECT_EQ(config->pq_dim(), 0u);
    EXPECT_EQ(config->pq_bits(), 0u);
    EXPECT_EQ(config->sq_bits(), 0u);
  }
}

TEST(IndexConfigTest, CloneIsDeepAndKeepsTheConcreteClass) {
  IndexIVFPQ source(64, 8, 8, DistanceMetric::Cosine);
  source.set_n_lists(32);
  source.embedding_model = "mini-model";
  std::unique_ptr<IndexConfig> clone = source.clone();
  // The cast succeeds only if clone() built an IndexIVFPQ; a copy sliced to a base class would
  // give null.
  auto* pq = dynamic_cast<IndexIVFPQ*>(clone.get());
  ASSERT_NE(pq, nullptr);
  EXPECT_EQ(pq->dimension, 64u);
  EXPECT_EQ(pq->metric, DistanceMetric::Cosine);
  EXPECT_EQ(pq->index_type, IndexType::IVFPQ);
  EXPECT_EQ(pq->n_lists(), 32u);
  EXPECT_EQ(pq->pq_dim(), 8u);
  EXPECT_EQ(pq->pq_bits(), 8u);

  // Changes go both ways, first to the clone and then to the source, so a string shared by the two
  // would show up in one of the checks.
  clone->set_n_lists(7);
  *clone->embedding_model = "other";
  EXPECT_EQ(source.n_lists(), 32u);
  EXPECT_EQ(*source.embedding_model, "mini-model");
  source.embedding_model->append("-v2");
  EXPECT_EQ(*clone->embedding_model, "other");
}

TEST(IndexConfigTest, CloneKeepsDisengagedEmbeddingModel) {
  IndexIVFSQ source(8, 8);
  source.embedding_model.reset();
  std::unique_ptr<IndexConfig> clone = source.clone();
  EXPECT_FALSE(clone->embedding_model.has_value());
  EXPECT_EQ(clone->sq_bits(), 8u);
  EXPECT_NE(dynamic_cast<IndexIVFSQ*>(clone.get()), nullptr);
}

TEST(StoreConfigTest, GpuFlagsSelectOperations) {
  // 5 is binary 101: two flags are set, so upsert and query answer true and train answers false.
  GPUConfig five{5};
  EXPECT_TRUE(five.upsert());
  EXPECT_FALSE(five.train());
  EXPECT_TRUE(five.query());
  EXPECT_FALSE(GPUConfig{}.upsert());
}

TEST(StoreConfigTest, DBConfigCopiesAreIndependent) {
  DBConfig config(Location::RocksDB, std::string("t"), std::string("/tmp/x"));
  DBConfig copy = config;
  // Appends in place. If the copy shared its string with the original, config would now read "t2".
  copy.table_name->append("2");
  EXPECT_EQ(*config.table_name, "t");
  EXPECT_EQ(copy.location, Location::RocksDB);
}

}  // namespace
}  // namespace zelvor
