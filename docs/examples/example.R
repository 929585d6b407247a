# The C interface from R with .C (the rlib* family, little-endian tagged values, 64-bit integers
# as decimal text): connects, creates a table, inserts three bound rows in one request and fetches
# them back in batches.
#
#   VELLAMAR_LIB=/path/to/libvellamarsql.so VELLAMAR_CONNECT='{"host": "...", ...}' Rscript example.R
dyn.load(Sys.getenv("VELLAMAR_LIB"))

# .C passes every argument by pointer: a 64-bit number travels as 8 little-endian bytes.
u64 <- function(x) as.raw((x %/% 256^(0:7)) %% 256)
as_number <- function(r) sum(as.numeric(as.integer(r)) * 256^(0:7))
no_log <- u64(0)

# Stops with the library's error text (count including the NUL, address), freeing it.
check <- function(res) {
  if (res$errCount == 0L) return(invisible())
  text <- .C("rlibFreeCharPointer", no_log, res$errCount, res$errPtr, strrep(" ", res$errCount - 1L))[[4]]
  stop(text, call. = FALSE)
}

# Bind values: NULL is N, an integer I (4 bytes), a character S, list(tag, text) that typed tag.
encode <- function(rows) {
  out <- raw(0)
  for (row in rows) {
    for (v in row) {
      if (is.null(v)) {
        out <- c(out, charToRaw("N"))
      } else if (is.integer(v)) {
        out <- c(out, charToRaw("I"), writeBin(v, raw(), size = 4, endian = "little"))
      } else {
        if (is.character(v)) v <- list("S", v)
        bytes <- charToRaw(enc2utf8(v[[2]]))
        out <- c(out, charToRaw(v[[1]]), u64(length(bytes)), bytes)
      }
    }
    out <- c(out, charToRaw("Z"))
  }
  c(out, charToRaw("Z"))
}

# A fetched batch: rows of values, each row closed by Z, the batch by one more Z.
decode <- function(buf) {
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
    } else { # L (decimal text in this family), S M U V W X Y B: an 8-byte length, then the bytes
      n <- as_number(buf[i:(i + 7)])
      row[[length(row) + 1]] <- if (n == 0) "" else rawToChar(buf[(i + 8):(i + 7 + n)])
      i <- i + 8 + n
    }
  }
  rows
}

# Runs one request with its bind rows; returns the rows handle (8 bytes).
request <- function(con, sql, rows = list()) {
  values <- encode(rows)
  res <- .C("rlibCreateRows", no_log, con, sql, u64(length(values)), values,
            errCount = integer(1), errPtr = raw(8), rows = raw(8))
  check(res)
  res$rows
}

close_rows <- function(rows) check(.C("rlibCloseRows", no_log, rows, errCount = integer(1), errPtr = raw(8)))

res <- .C("rlibCreateConnection", no_log, "20.0.13", Sys.getenv("VELLAMAR_CONNECT"),
          errCount = integer(1), errPtr = raw(8), con = raw(8))
check(res)
con <- res$con
close_rows(request(con, "CREATE TABLE fruit (id INTEGER, name VARCHAR(20), price DECIMAL(6,2), picked DATE)"))
close_rows(request(con, "INSERT INTO fruit VALUES (?, ?, ?, ?)", list(
  list(1L, "apple", list("M", "1.5"), list("U", "2024-01-31")),
  list(2L, "pear", NULL, list("U", "2024-02-29")),
  list(3L, "plum", list("M", "12.25"), NULL))))
rows <- request(con, "SELECT id, name, price, picked FROM fruit ORDER BY id")
repeat {
  # The desired row count is 8 big-endian bytes, whatever the family's byte order.
  res <- .C("rlibFetchRows", no_log, rows, errCount = integer(1), errPtr = raw(8), rowCount = raw(8),
            rev(u64(2)), byteCount = raw(8), bufPtr = raw(8))
  check(res)
  count <- as_number(res$byteCount)
  if (count == 0) break # no more rows in this result set
  batch <- .C("rlibFreeRawPointer", no_log, as.integer(count), res$bufPtr, raw(count))[[4]]
  for (values in decode(batch)) {
    cat(paste(vapply(values, function(v) if (is.null(v)) "NULL" else as.character(v), ""), collapse = " | "), "\n", sep = "")
  }
}
close_rows(rows)
check(.C("rlibCloseConnection", no_log, con, errCount = integer(1), errPtr = raw(8)))
