# The by-reference family's utility calls from R through .C.
source("vellamar_host.R")
vm_load()

check <- function(ok, what) if (!isTRUE(ok)) stop(paste("failed:", what), call. = FALSE)

# Combined JSON: the second object's member replaces the first's whole; keys sorted; number forms.
r <- vm_combine_json('{"c":"t","b":{"x":"1"}}', '{"b":{"y":"2"},"a":"u","n":123456789012345678,"e":1e-7}')
check(is.null(r$error), "combine without error")
check(identical(r$combined, '{"a":"u","b":{"y":"2"},"c":"t","e":1e-7,"n":123456789012345680}'), r$combined)
check(r$outCount == nchar(r$combined, type = "bytes") + 1, "count includes the NUL")

# A first text that is not an object: the reader's text, and 0 and 0 for the combined text.
r <- vm_combine_json("[1]", "{}")
check(identical(r$error, "json: cannot read array as an object"), "reader error text")
check(is.null(r$combined) && r$outCount == 0 && r$outAddress == 0, "no combined text on failure")

# Parameters: log bits and immediate flag on success; only the error pair on failure.
p <- vm_parse_params('{"host":"127.0.0.1","log":"3","immediate":"false"}')
check(is.null(p$error), "valid parameters")
check(p$log == 3, "log bits written")
check(p$immediate == 0L, "immediate flag written")
p <- vm_parse_params("{oops")
check(!is.null(p$error) && nchar(p$error) > 0, "invalid parameters fail")
check(p$log == 77 && p$immediate == -1L, "outputs untouched on failure")

# Random bytes: 0 gives an allocation that must be freed, 16 gives 16 bytes, negative fails.
z <- vm_random_bytes(0)
check(is.null(z$error) && z$errCount == 0L, "zero count succeeds")
check(raw_u64(z$bufPtr) != 0, "zero count still allocates")
invisible(.C("rlibFreeRawPointer", u64_raw(0), 0L, z$bufPtr, raw(0)))
a <- vm_random_bytes(16)
b <- vm_random_bytes(16)
ra <- vm_take_raw(16L, a$bufPtr)
rb <- vm_take_raw(16L, b$bufPtr)
check(length(ra) == 16 && !identical(ra, rb), "sixteen random bytes")
n <- vm_random_bytes(-3)
check(grepl("is negative", n$error, fixed = TRUE), "negative count fails")

# Copy-and-free with a count of 0 and an address of 0 does nothing.
res <- .C("rlibFreeCharPointer", u64_raw(0), 0L, u64_raw(0), "keep")
check(identical(res[[4]], "keep"), "empty copy-and-free")

cat("ok\n")
