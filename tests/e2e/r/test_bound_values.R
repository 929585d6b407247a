# Bound values from R through .C (by-reference family, little-endian buffers) against the
# emulator's tables: every type filled from every kind the family sends and read back, forced
# types, deferral above 32,000 bytes, refused values and bad bind buffers.
source("vellamar_host.R")
vm_load()

check <- function(ok, what) if (!isTRUE(ok)) stop(paste("failed:", what), call. = FALSE)
log0 <- u64_raw(0)

dir <- tempfile("gw")
dir.create(dir)
fifo_path <- file.path(dir, "stdin")
out_path <- file.path(dir, "out")
system2("mkfifo", fifo_path)
system2(Sys.getenv("VELLAMAR_GATEWAY"), c("--port", "0", "--address", "127.0.0.1"), stdin = fifo_path,
        stdout = out_path, wait = FALSE)
keep <- fifo(fifo_path, "w", blocking = TRUE)
for (i in 1:100) {
  if (file.exists(out_path) && length(readLines(out_path, warn = FALSE)) > 0) break
  Sys.sleep(0.05)
}
port <- readLines(out_path, warn = FALSE)[1]

# A listing of the emulator ("elicited", "stats"): the lines it adds to its output up to "end".
gw_listing <- function(command) {
  seen <- length(readLines(out_path, warn = FALSE))
  writeLines(command, keep)
  flush(keep)
  for (i in 1:200) {
    lines <- readLines(out_path, warn = FALSE)
    added <- if (length(lines) > seen) lines[(seen + 1):length(lines)] else character(0)
    if (command == "stats" && length(added) >= 1) return(added[1])
    if ("end" %in% added) return(added[seq_len(match("end", added) - 1)])
    Sys.sleep(0.02)
  }
  stop(paste("no answer to", command))
}
gw_received <- function() as.numeric(sub(".*received=", "", gw_listing("stats")))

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

params <- sprintf('{"host":"127.0.0.1","logmech":"NONE","cop":"false","sslmode":"DISABLE","dbs_port":"%s"}', port)
res <- .C("rlibCreateConnection", log0, "20.0.13", params, errCount = integer(1), errPtr = raw(8), handle = raw(8))
check(is.null(vm_take_error(res)), "connection")
con <- res$handle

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
driver_message <- function(text) sub("^.*\\[Vellamar SQL Driver\\] ", "", strsplit(text, "\n")[[1]][1])

typed <- function(tag, text) list(tag = tag, text = text)
# Column, type, a value per kind the family sends and what each reads back as.
columns <- list(
  list("ci", "INTEGER", list("7", 7L, 7), list(7L, 7L, 7L)),
  list("cb", "BIGINT", list("-9000000000", typed("L", "1099511627776"), 3), list("-9000000000", "1099511627776", "3")),
  list("cs", "SMALLINT", list("-300", 300L, typed("L", "12")), list(-300L, 300L, 12L)),
  list("ct", "BYTEINT", list("-5", 5L, typed("M", "100")), list(-5L, 5L, 100L)),
  list("cd", "DECIMAL(12,2)", list("-12.34", 5L, typed("M", "9999999999.99")), list("-12.34", "5.00", "9999999999.99")),
  list("cn", "NUMBER", list("3.14159", -2.5, typed("M", "-0.000001")), list("3.14159", "-2.5", "-.000001")),
  list("cf", "FLOAT", list("2.5", -1.25e-300, 3L), list(2.5, -1.25e-300, 3)),
  list("cc", "CHAR(5)", list("ab", "h\u00e9", "abcde"), list("ab   ", "h\u00e9  ", "abcde")),
  list("cv", "VARCHAR(20)", list("h\u00e9llo", "", 42L), list("h\u00e9llo", "", "42")),
  list("cy", "VARBYTE(10)", list(as.raw(c(0, 255, 16)), raw(0), as.raw(rep(127, 10))),
       list(as.raw(c(0, 255, 16)), raw(0), as.raw(rep(127, 10)))),
  list("ca", "DATE", list("2024-02-29", typed("U", "1900-01-01"), typed("U", "9999-12-31")),
       list("2024-02-29", "1900-01-01", "9999-12-31")),
  list("cm", "TIME(3)", list("12:34:56.789", typed("V", "00:00:00.000"), typed("V", "23:59:59.999")),
       list("12:34:56.789", "00:00:00.000", "23:59:59.999")),
  list("cp", "TIMESTAMP(6)", list("2024-01-02 03:04:05.123456", typed("X", "1999-12-31 23:59:59.999999"),
                                  typed("X", "2000-02-29 00:00:00.000000")),
       list("2024-01-02 03:04:05.123456", "1999-12-31 23:59:59.999999", "2000-02-29 00:00:00.000000")),
  list("cw", "TIME(0) WITH TIME ZONE", list("12:34:56+05:30", typed("W", "00:00:01-11:00"), typed("W", "23:00:00+00:00")),
       list("12:34:56+05:30", "00:00:01-11:00", "23:00:00+00:00")),
  list("cz", "TIMESTAMP(0) WITH TIME ZONE", list("2024-01-02 03:04:05-08:00", typed("Y", "2024-06-30 23:59:59+14:00"),
                                                 typed("Y", "1970-01-01 00:00:00+00:00")),
       list("2024-01-02 03:04:05-08:00", "2024-06-30 23:59:59+14:00", "1970-01-01 00:00:00+00:00")),
  list("ciy", "INTERVAL YEAR(2)", list(" 12", "-99", "  0"), list(" 12", "-99", "  0")),
  list("cis", "INTERVAL DAY(2) TO SECOND(2)", list(" 12 10:20:30.50", "-99 23:59:59.99", "  0 00:00:00.00"),
       list(" 12 10:20:30.50", "-99 23:59:59.99", "  0 00:00:00.00")),
  list("cl", "CLOB", list(strrep("x", 100), strrep("\u00fc", 50), ""), list(strrep("x", 100), strrep("\u00fc", 50), "")),
  list("co", "BLOB", list(as.raw(rep(1, 100)), as.raw(0:255), raw(0)), list(as.raw(rep(1, 100)), as.raw(0:255), raw(0))),
  list("cj", "JSON(1000)", list('{"a":1}', "[1,2,3]", '"\u00e9"'), list('{"a":1}', "[1,2,3]", '"\u00e9"')),
  list("cx", "XML", list("<a/>", "<b x='1'>t</b>", "<c/>"), list("<a/>", "<b x='1'>t</b>", "<c/>"))
)

run(paste0("CREATE TABLE alltypes (id INTEGER, ",
           paste(vapply(columns, function(c) paste(c[[1]], c[[2]]), ""), collapse = ", "), ")"))
markers <- paste(rep("?", length(columns) + 1), collapse = ", ")
for (k in 1:3) run(sprintf("INSERT INTO alltypes VALUES (%s)", markers), c(list(k), lapply(columns, function(c) c[[3]][[k]])))
run(sprintf("INSERT INTO alltypes VALUES (%s)", markers), c(list(4L), rep(list(NULL), length(columns))))
got <- select("SELECT * FROM alltypes ORDER BY id")
check(length(got) == 4, "four rows")
for (k in 1:3) {
  for (i in seq_along(columns)) {
    want <- columns[[i]][[4]][[k]]
    check(identical(got[[k]][[i + 1]], want), sprintf("%s kind %d: %s", columns[[i]][[1]], k, format(got[[k]][[i + 1]])))
  }
}
for (i in seq_along(columns)) check(is.null(got[[4]][[i + 1]]), paste("NULL in", columns[[i]][[1]]))

# Forced types.
run("CREATE TABLE forced (c CHAR(5), d DECIMAL(10,2), t TIME(3), z TIMESTAMP(6) WITH TIME ZONE, i INTERVAL DAY(2) TO SECOND(3), l CLOB)")
run(paste0("{fn VELLAMAR_PARAMETER(1, CHAR(5))}{fn VELLAMAR_PARAMETER(2, DECIMAL(10,2))}{fn VELLAMAR_PARAMETER(3, TIME(3))}",
           "{fn VELLAMAR_PARAMETER(4, TIMESTAMP(6) WITH TIME ZONE)}{fn VELLAMAR_PARAMETER(5, INTERVAL DAY(2) TO SECOND(3))}",
           "{fn VELLAMAR_PARAMETER(6, DATASET STORAGE FORMAT CSV)}INSERT INTO forced VALUES (?, ?, ?, ?, ?, ?)"),
    list("abcd\u00e9fg", "1.5", "01:02:03.456", "2024-03-04 05:06:07.123456+01:00", " 12 01:02:03.456", "a,b\n"))
check(identical(select("SELECT * FROM forced")[[1]],
                list("abcd ", "1.50", "01:02:03.456", "2024-03-04 05:06:07.123456+01:00", " 12 01:02:03.456", "a,b\n")),
      "forced types")

# Deferral above 32,000 bytes.
run("CREATE TABLE lobs (id INTEGER, c CLOB)")
before <- length(gw_listing("elicited"))
run("INSERT INTO lobs VALUES (?, ?)", list(1L, strrep("a", 32000)))
check(length(gw_listing("elicited")) == before, "32,000 bytes inline")
run("INSERT INTO lobs VALUES (?, ?)", list(2L, strrep("b", 32001)))
lobs <- gw_listing("elicited")
check(length(lobs) == before + 1 && grepl("kind=lob .*size=32001 .*complete=1", lobs[before + 1]), "32,001 bytes elicited")
got <- select("SELECT c FROM lobs ORDER BY id")
check(identical(got[[1]][[1]], strrep("a", 32000)) && identical(got[[2]][[1]], strrep("b", 32001)), "LOBs read back")

# Refused values reach R with their texts and send nothing.
refused <- list(
  list("INSERT INTO lobs (c) VALUES (?)", list(typed("M", "abc")), "Parameter 1 is an invalid value"),
  list("{fn VELLAMAR_PARAMETER(1, INTEGER)}INSERT INTO lobs (id) VALUES (?)", list(5L),
       "Parameter 1 INTEGER value must be int64 not int32"),
  list("{fn VELLAMAR_PARAMETER(1, SMALLINT)}INSERT INTO lobs (id) VALUES (?)", list(typed("L", "70000")),
       "Parameter 1 is an invalid value"),
  list("{fn VELLAMAR_PARAMETER(1, FLOAT)}INSERT INTO lobs (id) VALUES (?)", list(1.5),
       "Parameter 1 FLOAT value must be string not float64")
)
for (r in refused) {
  received <- gw_received()
  q <- execute(r[[1]], encode_row(r[[2]]))
  check(!is.null(q$error) && driver_message(q$error) == r[[3]], paste(r[[3]], "got", q$error))
  check(gw_received() == received, paste(r[[3]], "reached the emulator"))
}

# Bad bind buffers: a count shorter than the buffer, a tag without a kind, a 64-bit integer text
# that is no number, fewer values than markers.
good <- encode_row(list(3L, "ok"))
q <- execute("INSERT INTO lobs VALUES (?, ?)", good, length(good) - 4)
check(!is.null(q$error) && grepl("cut short", q$error), "count shorter than the buffer")
q <- execute("INSERT INTO lobs VALUES (?, ?)", c(encode_value(3L), charToRaw("QZZ")))
check(!is.null(q$error) && grepl("unrecognized bind type", q$error), "unknown tag")
q <- execute("INSERT INTO lobs VALUES (?, ?)", encode_row(list(typed("L", "12x"), "ok")))
check(!is.null(q$error) && grepl("is not a 64-bit integer", q$error), "64-bit integer text")
q <- execute("INSERT INTO lobs VALUES (?, ?)", encode_row(list(3L)))
check(!is.null(q$error) && grepl("[Vellamar Database] [Error", q$error, fixed = TRUE), "too few values")
run("INSERT INTO lobs VALUES (?, ?)", list(3L, "ok"))
check(identical(select("SELECT c FROM lobs WHERE id = 3"), list(list("ok"))), "usable after bad input")

res <- .C("rlibCloseConnection", log0, con, errCount = integer(1), errPtr = raw(8))
check(is.null(vm_take_error(res)), "close")
close(keep)
unlink(dir, recursive = TRUE)
cat("bound values passed\n")
