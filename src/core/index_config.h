// The configuration of an index: what kind it is, its metric and its quantizer parameters.
//
// The enum values are stored (in index state and configuration items) and must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zelvor {

enum class DistanceMetric : int32_t {
  Cosine = 0,
  Euclidean = 1,
  SquaredEuclidean = 2,
};

enum class IndexType : int32_t {
  IVF = 0,
  IVFPQ = 1,
  IVFFLAT = 2,
  IVFSQ = 3,
};

// Abstract base of the four index kinds. Callers ask any configuration for n_lists, pq_dim,
// pq_bits and sq_bits without knowing its class: kinds that lack a field answer 0.
//
// The per-kind fields carry a trailing underscore only because C++ cannot give a data member
// and a member function one name; they are public and written directly where the index
// front fixes them (pq_dim_ on the first upsert, for instance).
class IndexConfig {
 public:
  size_t dimension = 0;  // 0 until the first upsert fixes it
  DistanceMetric metric = DistanceMetric::Euclidean;
  IndexType index_type;
  // Sentence-embedding model that turns texts into vectors; engaged and empty by default.
  std::optional<std::string> embedding_model = std::string();

  virtual ~IndexConfig() = default;
  virtual size_t n_lists() const = 0;
  virtual void set_n_lists(size_t n_lists) = 0;
  virtual size_t pq_dim() const { return 0; }
  virtual size_t pq_bits() const { return 0; }
  virtual size_t sq_bits() const { return 0; }
  // A deep copy of the same concrete class.
  virtual std::unique_ptr<IndexConfig> clone() const = 0;

 protected:
  IndexConfig(IndexType type, size_t dim, DistanceMetric m) : dimension(dim), metric(m), index_type(type) {}
  IndexConfig(const IndexConfig&) = default;
  IndexConfig& operator=(const IndexConfig&) = default;
};

// Shared by the four kinds: the number of coarse lists and the clone by concrete class.
template <typename Derived, IndexType kType>
class IndexConfigWithLists : public IndexConfig {
 public:
  size_t n_lists_ = 1;

  size_t n_lists() const override { return n_lists_; }
  void set_n_lists(size_t n_lists) override { n_lists_ = n_lists; }
  std::unique_ptr<IndexConfig> clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }

 protected:
  IndexConfigWithLists(size_t dim, DistanceMetric m) : IndexConfig(kType, dim, m) {}
};

class IndexIVF : public IndexConfigWithLists<IndexIVF, IndexType::IVF> {
 public:
  explicit IndexIVF(size_t dim = 0, DistanceMetric m = DistanceMetric::Euclidean) : IndexConfigWithLists(dim, m) {}
};

class IndexIVFFlat : public IndexConfigWithLists<IndexIVFFlat, IndexType::IVFFLAT> {
 public:
  explicit IndexIVFFlat(size_t dim = 0, DistanceMetric m = DistanceMetric::Euclidean)
      : IndexConfigWithLists(dim, m) {}
};

class IndexIVFPQ : public IndexConfigWithLists<IndexIVFPQ, IndexType::IVFPQ> {
 public:
  size_t pq_dim_ = 0;  // number of sub-spaces; 0 means the dimension, fixed by the first upsert
  size_t pq_bits_ = 8;

  explicit IndexIVFPQ(size_t dim = 0, size_t pq_dim = 0, size_t pq_bits = 8,
                      DistanceMetric m = DistanceMetric::Euclidean)
      : IndexConfigWithLists(dim, m), pq_dim_(pq_dim), pq_bits_(pq_bits) {}

  size_t pq_dim() const override { return pq_dim_; }
  size_t pq_bits() const override { return pq_bits_; }
};

class IndexIVFSQ : public IndexConfigWithLists<IndexIVFSQ, IndexType::IVFSQ> {
 public:
  size_t sq_bits_ = 16;  // 8 or 16 bits per dimension

  explicit IndexIVFSQ(size_t dim = 0, size_t sq_bits = 16, DistanceMetric m = DistanceMetric::Euclidean)
      : IndexConfigWithLists(dim, m), sq_bits_(sq_bits) {}

  size_t sq_bits() const override { return sq_bits_; }
};

}  // namespace zelvor
