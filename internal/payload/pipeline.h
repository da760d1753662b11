#pragma once
// Reads archive entries piece by piece and hands each piece, in order, to a
// consumer on a second thread, so that inflating on the caller's thread
// overlaps with the CRC-32 and with what the consumer does with the bytes
// (hashing, writing). The wall time of an entry then comes near the slower of
// the two sides rather than their sum, and memory stays at a few pieces
// whatever the size of the entry. An entry that fits in one piece, or any
// piece while no core is free of other work, is consumed on the caller's
// thread: handing it over would cost more than it saves.
//
// The pipeline makes no decision of its own: it reports what the reader said
// (the reader still makes every check, the CRC-32 one included) and how many
// bytes passed; what those mean is up to the caller.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "internal/errors/error.h"
#include "internal/zip/zip.h"

namespace volmar::payload {

class Pipeline {
 public:
  // Sees every piece of an entry, in order, one piece at a time, on the
  // pipeline's own thread or the caller's. An exception it throws is thrown
  // again by Run on the caller's thread, after the rest of the entry has
  // been read.
  using Consumer = std::function<void(std::span<const std::uint8_t>)>;

  // Whether a core is free of other work, so that handing pieces to a
  // second thread can pay; without one, a core is taken to be free.
  using SpareCore = std::function<bool()>;

  // The consumer thread is started when first needed. When no thread can be
  // started, pieces are consumed on the caller's thread instead: slower, but
  // the same result.
  explicit Pipeline(SpareCore spareCore = {});
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Reads `stream` to its end, but never more than `limit` bytes, handing
  // every piece to `consume`. Returns only after `consume` has seen the last
  // piece, so that whatever it refers to may be used again at once; the same
  // holds when it throws (a piece that cannot be allocated): no piece is then
  // still on its way to `consume`. `read` is how many bytes the stream gave;
  // bytes that came with a read failure are counted but not handed on.
  // Returns the reader's failure, if any.
  Error Run(zip::EntryStream& stream, std::uint64_t limit, const Consumer& consume, std::uint64_t& read);

  // Where Run takes its bytes from when they are not an archive entry's (a
  // file being read, a patch being decoded): fills `buf` from its first byte
  // with up to buf.size() bytes, `n` how many, 0 at the end. Called on the
  // caller's thread only.
  using Fill = std::function<Error(std::span<std::uint8_t> buf, std::size_t& n)>;

  // Run with the bytes that `fill` gives, some `expected` of them (which only
  // chooses whether handing pieces over can pay); no CRC-32 is computed. With
  // `into`, every piece is filled in place there, one after the other, rather
  // than in the pipeline's own memory, and no more is read than it holds: the
  // consumer then sees the bytes where they stay, and `into` holds them all
  // once Run returns.
  //
  // With `alongside`, every piece goes to it as well, in order, on a thread
  // of its own once pieces are handed over: two kinds of work on the same
  // bytes (hashing them and writing them, say) then overlap each other as
  // well as the reading. A piece is free again once both have seen it.
  Error Run(const Fill& fill, std::uint64_t expected, std::uint64_t limit, const Consumer& consume,
            std::uint64_t& read, std::span<std::uint8_t> into = {}, const Consumer& alongside = {});

  // Bytes in one piece, and pieces in flight: together the pipeline's memory.
  static constexpr std::size_t kPieceSize = std::size_t{256} << 10;
  static constexpr std::size_t kPieces = 8;

 private:
  struct Piece {
    std::uint8_t* home = nullptr;   // its place within block_, once it has one
    std::uint8_t* bytes = nullptr;  // where this run's bytes are: home, or within `into`
    std::size_t size = 0;
    int pending = 0;  // stages that have yet to see it
  };

  // One consumer and its thread. Each stage sees the pieces one at a time,
  // in order, on its own thread or the caller's.
  struct Stage {
    const Consumer* consume = nullptr;  // set while Run is in progress
    // Room for every piece from the start, so that handing a piece on never
    // allocates and so cannot fail half-way.
    std::vector<Piece*> full;  // in the order read
    bool busy = false;         // a piece is being consumed, on whichever thread
    std::condition_variable ready;  // a full piece waits, or the thread is to stop
    bool noWorker = false;          // starting its thread failed once
    std::thread worker;
  };

  bool StartWorkers();  // false when a stage's thread cannot be had
  void Work(Stage& stage);
  Piece* TakeFull(Stage& stage);           // with the lock held: its oldest full piece, now being consumed
  void Consume(Stage& stage, Piece* piece);  // on whichever thread; the piece is free once every stage saw it
  Piece* TakeFree(bool needsHome);           // may throw std::bad_alloc
  void Submit(Piece* piece, bool handOver);  // never throws
  void Release(Piece* piece);                // never throws
  void WaitUntilIdle();
  std::exception_ptr EndRun();  // once idle: forgets the consumers, gives the first exception

  // Every piece's bytes, in one block taken with the first piece: one block
  // the size of a large page can be backed by one, where each piece on its
  // own would cost a page fault per 4 KiB at its first use. Raw bytes rather
  // than a zip::Buffer: a vector sized to it visits each of its 2 MiB when
  // made and when freed, which costs nothing optimised but dominates a
  // sanitized or fuzzing build, once per entry.
  struct BlockFree {
    void operator()(std::uint8_t* p) const noexcept { zip::detail::FreeBuffer(p, kPieces * kPieceSize); }
  };
  std::unique_ptr<std::uint8_t, BlockFree> block_;
  std::vector<Piece> pieces_;

  std::mutex mutex_;
  std::condition_variable pieceFree_;  // a piece came back to the free list, or a stage went idle
  std::vector<Piece*> free_;  // room for every piece from the start, as each stage's list
  Stage stages_[2];           // the consumer, and the one alongside it
  int active_ = 1;            // stages in this Run
  bool stop_ = false;
  std::exception_ptr thrown_;  // the first exception of a consumer in this Run
  SpareCore spareCore_;
};

}  // namespace volmar::payload
