/*
 * Runs callables inside ReportExceptions and checks three channels: the exception that reaches the
 * caller, the text captured from stderr, and the errors a loopback telemetry server receives. The
 * fixture owns the server and the aggregator, and RecordedErrors flushes the aggregator before it
 * reads what arrived. Together the tests pin one rule: a failure passing through nested frames is
 * printed by each frame but recorded once, by the innermost frame that has an aggregator. The last
 * test shows with two threads that the "already recorded" state does not leak from one thread to
 * another.
 */
#include "core/error_frame.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/telemetry_aggregator.h"
#include "telemetry_test_support.h"

namespace zelvor::internal {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using zelvor::testutil::EventsOf;
using zelvor::testutil::LoopbackTelemetry;
using zelvor::testutil::RecordedRequest;

// A type of the test's own, so that catching it shows the exact class survives two nested frames
// and is not replaced by a plain std::runtime_error.
struct StoreFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ErrorFrameTest : public ::testing::Test {
 protected:
  // The error texts recorded with the aggregator since the last call.
  std::vector<std::string> RecordedErrors() {
    // Recorded errors stay inside the aggregator until a flush, so without this call the server
    // would have nothing to show yet.
    telemetry_.Flush();
    const std::vector<RecordedRequest> requests = loopback_.server().Requests();
    std::vector<std::string> errors;
    // The server keeps its whole request history; starting at seen_requests_ leaves out what an
    // earlier call already returned.
    for (size_t r = seen_requests_; r < requests.size(); ++r) {
      for (const nlohmann::json& event : EventsOf(requests[r])) errors.push_back(event.at("description"));
    }
    seen_requests_ = requests.size();
    return errors;
  }

  // Members are built in this order and destroyed in reverse. The server must exist before
  // telemetry_ asks for its settings, and must outlive it because the aggregator still delivers
  // during its destruction.
  LoopbackTelemetry loopback_;
  TelemetryAggregator telemetry_{"key", loopback_.Settings()};
  size_t seen_requests_ = 0;
};

TEST_F(ErrorFrameTest, SuccessPassesTheResultThroughAndReportsNothing) {
  int value = 7;
  CaptureStderr();
  EXPECT_EQ(ReportExceptions("Get", &telemetry_, [] { return 42; }), 42);
  // The lambda returns int&, and the address check below proves that the wrapper hands back the
  // same object. A wrapper that returned by value would not even bind to this reference.
  int& same = ReportExceptions("Get", &telemetry_, [&value]() -> int& { return value; });
  ReportExceptions("Delete", &telemetry_, [] {});
  EXPECT_EQ(&same, &value);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(RecordedErrors().empty());
}

TEST_F(ErrorFrameTest, FailureKeepsItsTypeAndIsPrintedAndRecordedOnce) {
  CaptureStderr();
  try {
    ReportExceptions("LoadIndex", &telemetry_,
                     []() -> int { throw std::invalid_argument("Index name cannot be an empty string."); });
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    // typeid on a reference to a polymorphic class gives the dynamic type, so a wrapper that threw
    // a sliced std::exception or another derived class would be noticed here.
    EXPECT_EQ(typeid(e), typeid(std::invalid_argument));
    EXPECT_STREQ(e.what(), "Index name cannot be an empty string.");
  }
  EXPECT_EQ(GetCapturedStderr(), "[ERROR] Exception in LoadIndex: Index name cannot be an empty string.\n");
  EXPECT_EQ(RecordedErrors(), std::vector<std::string>{"Exception in LoadIndex: Index name cannot be an empty string."});
}

TEST_F(ErrorFrameTest, NestedFailureIsRecordedByInnermostFrameAndPrintedByEach) {
  CaptureStderr();
  EXPECT_THROW(ReportExceptions("LoadIndex", &telemetry_,
                                [&] {
                                  ReportExceptions("EncryptedIndex", &telemetry_,
                                                   [] { throw StoreFailure("config item missing"); });
                                }),
               StoreFailure);
  EXPECT_EQ(GetCapturedStderr(),
            "[ERROR] Exception in EncryptedIndex: config item missing\n"
            "[ERROR] Exception in LoadIndex: config item missing\n");
  // The outer LoadIndex frame sees the same exception but adds no second record, so the server
  // gets the name of the frame closest to the cause.
  EXPECT_EQ(RecordedErrors(), std::vector<std::string>{"Exception in EncryptedIndex: config item missing"});
}

TEST_F(ErrorFrameTest, EachTopLevelFailureIsRecorded) {
  CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(ReportExceptions("Query", &telemetry_, [] { throw std::runtime_error("probe failed"); }),
                 std::runtime_error);
  }
  // A frame that succeeds inside another does not hide the outer frame's own failure.
  EXPECT_THROW(ReportExceptions("LoadIndex", &telemetry_,
                                [&] {
                                  // The inner frame finishes normally before the throw, so it must
                                  // leave no mark that makes the outer frame think the failure was
                                  // recorded.
                                  ReportExceptions("EncryptedIndex", &telemetry_, [] {});
                                  throw std::runtime_error("after inner");
                                }),
               std::runtime_error);
  // Ends the capture started at the top and drops the text; only the records matter in this test.
  GetCapturedStderr();
  EXPECT_EQ(RecordedErrors(), (std::vector<std::string>{"Exception in Query: probe failed",
                                                        "Exception in Query: probe failed",
                                                        "Exception in LoadIndex: after inner"}));
}

TEST_F(ErrorFrameTest, NonStandardExceptionIsReportedAsUnknownAndRethrownAsIs) {
  CaptureStderr();
  try {
    // An int has no what(), so the report can carry just the frame's name. The handler below shows
    // that the value itself still arrives as an int.
    ReportExceptions("Get", &telemetry_, [] { throw 17; });
    FAIL() << "no exception";
  } catch (int value) {
    EXPECT_EQ(value, 17);
  }
  EXPECT_EQ(GetCapturedStderr(), "[ERROR] Unknown exception in Get\n");
  EXPECT_EQ(RecordedErrors(), std::vector<std::string>{"Unknown exception in Get"});
}

TEST_F(ErrorFrameTest, FrameWithoutAggregatorOnlyPrintsAndLeavesRecordingToOuterFrame) {
  CaptureStderr();
  // With a null aggregator and no outer frame the failure is printed, rethrown and recorded
  // nowhere.
  EXPECT_THROW(ReportExceptions("Delete", nullptr, [] { throw std::out_of_range("alone"); }), std::out_of_range);
  EXPECT_THROW(ReportExceptions("LoadIndex", &telemetry_,
                                [] { ReportExceptions("EncryptedIndex", nullptr, [] { throw std::out_of_range("x"); }); }),
               std::out_of_range);
  EXPECT_EQ(GetCapturedStderr(),
            "[ERROR] Exception in Delete: alone\n"
            "[ERROR] Exception in EncryptedIndex: x\n"
            "[ERROR] Exception in LoadIndex: x\n");
  // The inner frame printed the failure but had nowhere to record it, so it must not mark it as
  // recorded; otherwise LoadIndex would skip it and it would be lost.
  EXPECT_EQ(RecordedErrors(), std::vector<std::string>{"Exception in LoadIndex: x"});
}

using ErrorFrameConcurrentTest = ErrorFrameTest;

// One thread holds a failure that is already recorded inside an open frame while another
// thread fails: the second failure is recorded too, because the frame state is per thread.
TEST_F(ErrorFrameConcurrentTest, ThreadsRecordTheirFailuresIndependently) {
  // The latches force one order: the first thread records and swallows its failure, the second
  // fails while the Upsert frame is still open, and only then does the first thread leave that
  // frame.
  std::latch first_recorded(1);
  std::latch second_done(1);
  CaptureStderr();
  std::thread first([&] {
    ReportExceptions("Upsert", &telemetry_, [&] {
      try {
        ReportExceptions("EncryptedIndex", &telemetry_, [] { throw std::runtime_error("first"); });
      } catch (const std::runtime_error&) {
      }
      // Reached after the inner failure was recorded and caught, but still inside Upsert, which is
      // the moment when state shared between threads would suppress the second record.
      first_recorded.count_down();
      second_done.wait();
    });
  });
  std::thread second([&] {
    first_recorded.wait();
    try {
      ReportExceptions("Query", &telemetry_, [] { throw std::runtime_error("second"); });
    } catch (const std::runtime_error&) {
    }
    second_done.count_down();
  });
  first.join();
  second.join();
  GetCapturedStderr();
  // The order is fixed too, since the second thread waits on first_recorded before it fails.
  EXPECT_EQ(RecordedErrors(),
            (std::vector<std::string>{"Exception in EncryptedIndex: first", "Exception in Query: second"}));
}

}  // namespace
}  // namespace zelvor::internal
