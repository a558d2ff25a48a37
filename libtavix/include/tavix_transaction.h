// tavix_transaction.h - a layout transaction held for a scope, for the C++
// programs that change saved filters, rules and layouts.
//
// The transaction begins when the guard is made and ends at end() or when
// the scope is left, whichever comes first, so that no early return leaves
// it open. Begin and End are the library's by default; the shell, which
// nests transactions, gives its own pair.
#pragma once

#include "tavix_device.h"

#ifdef __cplusplus
namespace tavix {

template <int (*Begin)(TavixHandle*) = BeginTavixLayoutTransaction,
          void (*End)(TavixHandle*) = EndTavixLayoutTransaction>
class ScopedLayoutTransaction {
public:
    explicit ScopedLayoutTransaction(TavixHandle* handle) : handle_(handle), open_(Begin(handle) != 0) {}
    ~ScopedLayoutTransaction() { end(); }
    ScopedLayoutTransaction(const ScopedLayoutTransaction&) = delete;
    ScopedLayoutTransaction& operator=(const ScopedLayoutTransaction&) = delete;

    // Whether the transaction began (and has not ended yet).
    bool open() const { return open_; }
    // Ends the transaction now; later calls and the destructor do nothing.
    void end() {
        if (!open_) return;
        open_ = false;
        End(handle_);
    }

private:
    TavixHandle* handle_;
    bool open_;
};

}  // namespace tavix
#endif
