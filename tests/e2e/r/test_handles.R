# Connection and rows handles from R through .C (by-reference family): unknown handles give their
# texts as an error pair, failed creations leave the handle alone, and every text handed out is
# freed with rlibFreeCharPointer.
source("vellamar_host.R")
vm_load()

check <- function(ok, what) if (!isTRUE(ok)) stop(paste("failed:", what), call. = FALSE)

unknown <- 9876543210
conn_text <- "9876543210 is not a valid connection pool handle"
rows_text <- "9876543210 is not a valid rows handle"
log0 <- u64_raw(0)
h <- u64_raw(unknown)

# A loopback port where nothing listens, and a text that is not an object: both fail.
for (params in c('{"host":"127.0.0.1","dbs_port":"1"}', "[1]")) {
  res <- .C("rlibCreateConnection", log0, "20.0.13", params, errCount = integer(1), errPtr = raw(8),
            handle = u64_raw(77))
  err <- vm_take_error(res)
  check(!is.null(err) && nchar(err) > 0 && res$errCount == nchar(err, type = "bytes") + 1, params)
  check(raw_u64(res$handle) == 77, "handle untouched")
}

# Unknown connection handle.
res <- .C("rlibCloseConnection", log0, h, errCount = integer(1), errPtr = raw(8))
check(identical(vm_take_error(res), conn_text), "close connection")
for (handle in c(0, unknown)) {
  res <- .C("rlibPingConnection", log0, u64_raw(handle), status = 5L)
  check(res$status == 0L, "ping of an unknown handle")
}
res <- .C("rlibCreateRows", log0, h, "SELECT 1", u64_raw(1), charToRaw("Z"), errCount = integer(1),
          errPtr = raw(8), rows = u64_raw(12))
check(identical(vm_take_error(res), conn_text), "create rows")
check(raw_u64(res$rows) == 12, "rows handle untouched")

# Unknown rows handle in every result call.
res <- .C("rlibResultMetaData", log0, h, errCount = integer(1), errPtr = raw(8), count = u64_raw(3),
          size = 5L, buf = raw(8))
check(identical(vm_take_error(res), rows_text), "metadata")
check(raw_u64(res$count) == 3 && res$size == 5L && raw_u64(res$buf) == 0, "metadata outputs untouched")

res <- .C("rlibResultPOSIXlt", log0, h, errCount = integer(1), errPtr = raw(8), posixlt = 7L)
check(identical(vm_take_error(res), rows_text), "POSIXlt")
check(res$posixlt == 7L, "POSIXlt untouched")

res <- .C("rlibFetchRows", log0, h, errCount = integer(1), errPtr = raw(8), rowCount = u64_raw(9),
          i64_be_raw(5), byteCount = u64_raw(9), buf = u64_raw(1))
check(identical(vm_take_error(res), rows_text), "batch fetch")
check(raw_u64(res$buf) == 0 && raw_u64(res$rowCount) == 9, "batch fetch writes NULL first, no row count")

# A desired count of 0 writes nothing at all, not even the error pair.
res <- .C("rlibFetchRows", log0, h, errCount = -1L, errPtr = u64_raw(1), rowCount = u64_raw(9),
          i64_be_raw(0), byteCount = u64_raw(9), buf = u64_raw(1))
check(res$errCount == -1L && raw_u64(res$errPtr) == 1 && raw_u64(res$buf) == 1, "zero count writes nothing")

res <- .C("rlibNextResult", log0, h, errCount = integer(1), errPtr = raw(8), avail = "?x")
check(identical(vm_take_error(res), rows_text), "next result")
check(identical(res$avail, "?x"), "answer untouched")

res <- .C("rlibCloseRows", log0, h, errCount = integer(1), errPtr = raw(8))
check(identical(vm_take_error(res), rows_text), "close rows")

cat("ok\n")
