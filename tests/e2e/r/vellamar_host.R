# Loads libvellamarsql.so the way the R binding does and calls the by-reference family with .C.
# Later tests reuse this: .C passes every argument by pointer, so 64-bit integers travel as raw(8)
# little-endian byte vectors, 32-bit ones as R integers, texts as character vectors.

vm_load <- function(path = Sys.getenv("VELLAMAR_LIB")) {
  invisible(dyn.load(path))
}

# Starts the emulator program on a loopback port. It serves until its standard input closes: the
# script keeps the pipe `feed` open and closes it at the end. `port` is "" when the program has not
# written its port (to `port_file`) in time.
vm_pipe_gateway <- function(gateway) {
  port_file <- tempfile()
  feed <- pipe(paste(shQuote(gateway), "--port 0 --address 127.0.0.1 >", shQuote(port_file)), open = "w")
  port <- ""
  for (i in 1:100) {
    if (file.exists(port_file) && length(readLines(port_file, warn = FALSE)) > 0) {
      port <- readLines(port_file, warn = FALSE)[1]
      break
    }
    Sys.sleep(0.05)
  }
  list(feed = feed, port = port, port_file = port_file)
}

# A non-negative whole number below 2^53 as 8 little-endian bytes.
u64_raw <- function(x) {
  out <- raw(8)
  for (i in 1:8) {
    out[i] <- as.raw(x %% 256)
    x <- x %/% 256
  }
  out
}

# 8 little-endian bytes as a number (exact below 2^53, which covers addresses and handles).
raw_u64 <- function(r) sum(as.numeric(as.integer(r)) * 256^(0:7))

# Copies a library text into an R string and frees it (rlibFreeCharPointer); NULL for none.
vm_take_text <- function(count, address) {
  if (count == 0L) return(NULL)
  dest <- strrep(" ", count - 1L)
  res <- .C("rlibFreeCharPointer", u64_raw(0), as.integer(count), address, dest)
  res[[4]]
}

# Copies a library buffer into a raw vector and frees it (rlibFreeRawPointer).
vm_take_raw <- function(count, address) {
  dest <- raw(count)
  res <- .C("rlibFreeRawPointer", u64_raw(0), as.integer(count), address, dest)
  res[[4]]
}

vm_combine_json <- function(first, second) {
  res <- .C("rlibCombineJSON", as.character(first), as.character(second),
            errCount = integer(1), errPtr = raw(8), outCount = integer(1), outPtr = raw(8))
  list(error = vm_take_text(res$errCount, res$errPtr), combined = vm_take_text(res$outCount, res$outPtr),
       outCount = res$outCount, outAddress = raw_u64(res$outPtr))
}

vm_parse_params <- function(params) {
  res <- .C("rlibParseParams", as.character(params), errCount = integer(1), errPtr = raw(8),
            log = u64_raw(77), immediate = -1L)
  list(error = vm_take_text(res$errCount, res$errPtr), log = raw_u64(res$log), immediate = res$immediate)
}

vm_random_bytes <- function(n) {
  res <- .C("rlibGetRandomBytes", u64_raw(0), as.integer(n), errCount = integer(1), errPtr = raw(8),
            bufPtr = raw(8))
  list(error = vm_take_text(res$errCount, res$errPtr), errCount = res$errCount, bufPtr = res$bufPtr)
}

# The error pair of a by-reference call (named errCount and errPtr) as a text, freed; NULL for none.
vm_take_error <- function(res) vm_take_text(res$errCount, res$errPtr)

# A signed whole number (|x| below 2^53) as 8 big-endian bytes, the form of a desired row count.
i64_be_raw <- function(x) {
  if (x < 0) x <- x + 2^64
  rev(u64_raw(x))
}
