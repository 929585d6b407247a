# A SELECT from R through .C (by-reference family) against the emulator program: rows fetched in
# little-endian batches, typed values and NULLs, and the error text of a failing request.
source("vellamar_host.R")
source("table_host.R")  # check, log0, gw_start and the row decoder
vm_load()

gw <- gw_start()
port <- gw$port

params <- sprintf('{"host":"127.0.0.1","logmech":"NONE","cop":"false","sslmode":"DISABLE","dbs_port":"%s"}', port)
res <- .C("rlibCreateConnection", log0, "20.0.13", params, errCount = integer(1), errPtr = raw(8), handle = raw(8))
check(is.null(vm_take_error(res)), "connection")
con <- res$handle

query <- function(sql) {
  res <- .C("rlibCreateRows", log0, con, sql, u64_raw(1), charToRaw("Z"), errCount = integer(1), errPtr = raw(8),
            rows = raw(8))
  list(error = vm_take_error(res), rows = res$rows)
}

fetch_all <- function(rows, batch) {
  out <- list()
  repeat {
    res <- .C("rlibFetchRows", log0, rows, errCount = integer(1), errPtr = raw(8), rowCount = raw(8),
              i64_be_raw(batch), byteCount = raw(8), bufPtr = raw(8))
    err <- vm_take_error(res)
    check(is.null(err), paste("fetch:", err))
    count <- raw_u64(res$byteCount)
    if (raw_u64(res$bufPtr) == 0 || count == 0) return(out)
    got <- decode_rows(vm_take_raw(count, res$bufPtr))
    if (length(got) == 0) return(out)
    out <- c(out, got)
  }
}

q <- query("SELECT * FROM demo")
check(is.null(q$error), paste("query:", q$error))
got <- fetch_all(q$rows, 3)
check(length(got) == 8, "eight rows")
check(identical(got[[1]][[1]], 1L), "INTEGER")
check(identical(got[[1]][[2]], "10000000000"), "BIGINT as text")
check(identical(got[[1]][[3]], 1.5), "FLOAT")
check(identical(got[[1]][[4]], "1.25"), "DECIMAL")
check(identical(got[[1]][[5]], "row 1"), "VARCHAR")
check(identical(got[[1]][[6]], "2024-01-01"), "DATE")
for (k in 1:7) check(is.null(got[[k + 1]][[k]]), paste("NULL in column", k))

q <- query("SELECT n FROM series(1500)")
got <- fetch_all(q$rows, 500)
check(length(got) == 1500 && got[[1500]][[1]] == 1500L, "series")

q <- query("UPDATE nothing")
check(!is.null(q$error) && grepl("[Error 3706]", q$error, fixed = TRUE), "database error")

res <- .C("rlibCloseConnection", log0, con, errCount = integer(1), errPtr = raw(8))
check(is.null(vm_take_error(res)), "close")
close(gw$keep)
unlink(gw$dir, recursive = TRUE)
cat("1 passed, 0 failed\n")
