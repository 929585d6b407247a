# The emulator program and the little-endian tagged bind and row buffers for scripts that fill and
# read the emulator's tables through .C. A script sources vellamar_host.R and this file, then sets
# `gw <- gw_start()` and `con <- table_connect(gw$port)`: the helpers below use those two, and
# `table_finish()` closes the connection and stops the emulator.

check <- function(ok, what) if (!isTRUE(ok)) stop(paste("failed:", what), call. = FALSE)
log0 <- u64_raw(0)

# The emulator reads its standard input from a fifo that the script holds open (`keep`) and writes
# its standard output to a file; its first line is the port, and closing the fifo stops it. `args`
# are further options of the emulator program.
gw_start <- function(args = character(0)) {
  dir <- tempfile("gw")
  dir.create(dir)
  fifo_path <- file.path(dir, "stdin")
  out_path <- file.path(dir, "out")
  system2("mkfifo", fifo_path)
  system2(Sys.getenv("VELLAMAR_GATEWAY"), c("--port", "0", "--address", "127.0.0.1", args), stdin = fifo_path,
          stdout = out_path, wait = FALSE)
  keep <- fifo(fifo_path, "w", blocking = TRUE)
  for (i in 1:100) {
    if (file.exists(out_path) && length(readLines(out_path, warn = FALSE)) > 0) break
    Sys.sleep(0.05)
  }
  list(dir = dir, out_path = out_path, keep = keep, port = readLines(out_path, warn = FALSE)[1])
}

# A listing of the emulator ("elicited", "stats"): the lines it adds to its output up to "end".
gw_listing <- function(command) {
  seen <- length(readLines(gw$out_path, warn = FALSE))
  writeLines(command, gw$keep)
  flush(gw$keep)
  for (i in 1:200) {
    lines <- readLines(gw$out_path, warn = FALSE)
    added <- if (length(lines) > seen) lines[(seen + 1):length(lines)] else character(0)
    if (command == "stats" && length(added) >= 1) return(added[1])
    if ("end" %in% added) return(added[seq_len(match("end", added) - 1)])
    Sys.sleep(0.02)
  }
  stop(paste("no answer to", command))
}
gw_received <- function() as.numeric(sub(".*received=", "", gw_listing("stats")))

# The row numbers each RushFill session received in the load messages the emulator listed after
# the first `from`, one vector per session in connection order.
gw_load_sessions <- function(from) {
  lines <- gw_listing("loads")
  lines <- if (length(lines) > from) lines[(from + 1):length(lines)] else character(0)
  conns <- as.integer(sub("^load connection=([0-9]+) .*$", "\\1", lines))
  rows <- lapply(sub("^.* rows=", "", lines), function(r) as.integer(strsplit(r, ",")[[1]]))
  lapply(sort(unique(conns)), function(c) unlist(rows[conns == c]))
}

# Tagged values, little-endian: NULL, a character (S), an integer (I), a double (D), a raw vector
# (B), list(tag = , text = ) for the typed tags and the 64-bit integer given as text (L).
le8 <- function(n) writeBin(c(as.integer(n), 0L), raw(), size = 4, endian = "little")
with_length <- function(tag, data) c(charToRaw(tag), le8(length(data)), data)
encode_value <- function(v) {
  if (is.null(v)) return(charToRaw("N"))
  if (is.list(v)) return(with_length(v$tag, charToRaw(enc2utf8(v$text))))
  if (is.raw(v)) return(with_length("B", v))
  if (is.character(v)) return(with_length("S", if (nchar(v) > 0) charToRaw(enc2utf8(v)) else raw(0)))
  if (is.integer(v)) return(c(charToRaw("I"), writeBin(v, raw(), size = 4, endian = "little")))
  if (is.double(v)) return(c(charToRaw("D"), writeBin(v, raw(), size = 8, endian = "little")))
  stop("no tag")
}
encode_row <- function(row) c(unlist(lapply(row, encode_value)), charToRaw("ZZ"))

le_int <- function(r) sum(as.numeric(as.integer(r)) * 256^(0:(length(r) - 1)))
decode_rows <- function(buf) {
  rows <- list()
  row <- list()
  i <- 1
  while (i <= length(buf)) {
    tag <- rawToChar(buf[i])
    i <- i + 1
    if (tag == "Z") {
      if (length(row) == 0) break
      rows[[length(rows) + 1]] <- row
      row <- list()
    } else if (tag == "N") {
      row[length(row) + 1] <- list(NULL)
    } else if (tag == "I") {
      row[[length(row) + 1]] <- readBin(buf[i:(i + 3)], "integer", size = 4, endian = "little")
      i <- i + 4
    } else if (tag == "D") {
      row[[length(row) + 1]] <- readBin(buf[i:(i + 7)], "double", size = 8, endian = "little")
      i <- i + 8
    } else {
      n <- le_int(buf[i:(i + 7)])
      data <- if (n > 0) buf[(i + 8):(i + 7 + n)] else raw(0)
      row[[length(row) + 1]] <- if (tag == "B") data else { s <- rawToChar(data); Encoding(s) <- "UTF-8"; s }
      i <- i + 8 + n
    }
  }
  rows
}

table_connect <- function(port) {
  params <- sprintf('{"host":"127.0.0.1","logmech":"NONE","cop":"false","sslmode":"DISABLE","dbs_port":"%s"}', port)
  res <- .C("rlibCreateConnection", log0, "20.0.13", params, errCount = integer(1), errPtr = raw(8), handle = raw(8))
  check(is.null(vm_take_error(res)), "connection")
  res$handle
}

# A connection logged on with a password, as the sessions of a bulk job need (they join their
# control session at logon), asking for `sessions` sessions when given; closed by close_con.
logged_on <- function(sessions = NULL, port = gw$port) {
  extra <- if (is.null(sessions)) "" else sprintf(',"sessions":"%s"', sessions)
  params <- sprintf(paste0('{"host":"127.0.0.1","logmech":"VX2","user":"guest","password":"please","cop":"false",',
                           '"sslmode":"DISABLE","dbs_port":"%s"%s}'), port, extra)
  res <- .C("rlibCreateConnection", log0, "20.0.13", params, errCount = integer(1), errPtr = raw(8), handle = raw(8))
  check(is.null(vm_take_error(res)), "connection")
  res$handle
}

close_con <- function(handle) {
  res <- .C("rlibCloseConnection", log0, handle, errCount = integer(1), errPtr = raw(8))
  check(is.null(vm_take_error(res)), "close")
}

execute <- function(sql, buf, count = length(buf)) {
  res <- .C("rlibCreateRows", log0, con, sql, u64_raw(count), buf, errCount = integer(1), errPtr = raw(8),
            rows = raw(8))
  list(error = vm_take_error(res), rows = res$rows)
}
close_rows <- function(rows) {
  res <- .C("rlibCloseRows", log0, rows, errCount = integer(1), errPtr = raw(8))
  check(is.null(vm_take_error(res)), "close rows")
}
run <- function(sql, row = list()) {
  q <- execute(sql, if (length(row)) encode_row(row) else charToRaw("Z"))
  check(is.null(q$error), paste(sql, q$error))
  close_rows(q$rows)
}
select <- function(sql) {
  q <- execute(sql, charToRaw("Z"))
  check(is.null(q$error), paste(sql, q$error))
  out <- list()
  repeat {
    res <- .C("rlibFetchRows", log0, q$rows, errCount = integer(1), errPtr = raw(8), rowCount = raw(8),
              i64_be_raw(100), byteCount = raw(8), bufPtr = raw(8))
    err <- vm_take_error(res)
    check(is.null(err), paste("fetch:", err))
    count <- raw_u64(res$byteCount)
    if (raw_u64(res$bufPtr) == 0 || count == 0) break
    got <- decode_rows(vm_take_raw(count, res$bufPtr))
    if (length(got) == 0) break
    out <- c(out, got)
  }
  close_rows(q$rows)
  out
}
encode_rows <- function(rows) c(unlist(lapply(rows, function(row) c(unlist(lapply(row, encode_value)), charToRaw("Z")))),
                                 charToRaw("Z"))
# Sends the rows as one batch of `sql` and closes its rows; the batch's error text, NULL when none.
run_batch <- function(sql, rows) {
  q <- execute(sql, encode_rows(rows))
  if (is.null(q$error)) close_rows(q$rows)
  q$error
}
driver_message <- function(text) sub("^.*\\[Vellamar SQL Driver\\] ", "", strsplit(text, "\n")[[1]][1])


table_finish <- function() {
  res <- .C("rlibCloseConnection", log0, con, errCount = integer(1), errPtr = raw(8))
  check(is.null(vm_take_error(res)), "close")
  close(gw$keep)
  unlink(gw$dir, recursive = TRUE)
}
