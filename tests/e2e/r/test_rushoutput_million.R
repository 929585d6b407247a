# Bulk export of a million rows from R through .C: over 1, 2 and 4 export sessions the rows come
# back exactly as the ordinary SELECT gives them, in the same order. The batches' bytes are written
# to a file while fetching and compared by the file's digest; the rows' columns of every type are
# checked by the smaller exports of test_rushoutput.R.
source("vellamar_host.R")
vm_load()
source("table_host.R")

rows_wanted <- 1000000
block <- 10000
require_export <- "{fn vellamar_require_rushoutput}"
# The emulator makes the rows of its series itself, cheaply enough for a million of them.
query <- sprintf("SELECT n FROM SERIES(%d)", rows_wanted)

gw <- gw_start(c("--sip", "--export-block-rows", block))

# The rows' count and the digest of the batches' bytes, fetched 10,000 rows at a time.
digest_rows <- function(sql) {
  q <- execute(sql, charToRaw("Z"))
  check(is.null(q$error), paste(sql, q$error))
  path <- tempfile("rows")
  out <- file(path, "wb")
  count <- 0
  repeat {
    res <- .C("rlibFetchRows", log0, q$rows, errCount = integer(1), errPtr = raw(8), rowCount = raw(8),
              i64_be_raw(10000), byteCount = raw(8), bufPtr = raw(8))
    err <- vm_take_error(res)
    check(is.null(err), paste("fetch:", err))
    bytes <- raw_u64(res$byteCount)
    got <- raw_u64(res$rowCount)
    if (raw_u64(res$bufPtr) == 0 || bytes == 0) break
    writeBin(vm_take_raw(bytes, res$bufPtr), out)
    if (got == 0) break
    count <- count + got
  }
  close(out)
  close_rows(q$rows)
  sum <- unname(tools::md5sum(path))
  unlink(path)
  list(count = count, digest = sum)
}

con <- logged_on()
plain <- digest_rows(query)
check(plain$count == rows_wanted, paste("ordinary rows:", plain$count))
close_con(con)

for (sessions in c("1", "2", "4")) {
  con <- logged_on(sessions)
  before <- length(gw_listing("exports"))
  got <- digest_rows(paste0(require_export, query))
  check(identical(got, plain), paste("rows over", sessions, "sessions"))
  lines <- gw_listing("exports")
  blocks <- lines[seq_along(lines) > before]
  check(length(blocks) == rows_wanted / block, paste("block requests over", sessions, "sessions"))
  check(length(unique(sub(".*connection=([0-9]+).*", "\\1", blocks))) == as.integer(sessions),
        paste("sessions used:", sessions))
  close_con(con)
}

con <- logged_on()
table_finish()
cat("ok\n")
