// The output workers' side of the event loop.
//
// An output worker calls Consume to ask the event loop for one batch of at
// most `max_num` records and `max_size` bytes; once Consume returns no
// error the worker must receive exactly one batch from the context's
// BatchCh. The output group closes the consumer when it stops; from then on
// every Consume, waiting or new, returns ErrConsumerClosed.
//
// Thread safety: Consume may be called by every worker at once; Close from
// any task, once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kit/chan.h"
#include "kit/errors.h"
#include "pipeline/ctx/pipeline_context.h"

namespace consumer {

inline const kit::Error& ErrConsumerClosed = kit::Sentinel("consumer closed");

class Consumer {
 public:
  virtual ~Consumer() = default;
  // Ends every waiting Consume. A second Close is a fatal stop
  // ("consumer already closed").
  virtual void Close() = 0;
  // Waits until the event loop takes the request (no error) or the
  // consumer is closed (ErrConsumerClosed).
  virtual kit::Error Consume(int64_t max_num, int64_t max_size) = 0;
};

std::unique_ptr<Consumer> NewConsumer(std::shared_ptr<ctx::PipelineContext> pipeline_context);

}  // namespace consumer
