# Result sets written to CSV files and stored-procedure text in pieces, from R through .C
# (by-reference family) against the emulator program.
source("vellamar_host.R")
vm_load()

check <- function(ok, what) if (!isTRUE(ok)) stop(paste("failed:", what), call. = FALSE)
log0 <- u64_raw(0)
expected_dir <- normalizePath(file.path(getwd(), "..", "expected"))
piece <- 999496

# The emulator reads its standard input from a fifo that this script holds open and writes its
# standard output to a file; closing the fifo stops it.
dir <- tempfile("gw")
dir.create(dir)
fifo_path <- file.path(dir, "stdin")
out_path <- file.path(dir, "stdout")
system2("mkfifo", fifo_path)
system2(Sys.getenv("VELLAMAR_GATEWAY"), c("--port", "0", "--address", "127.0.0.1"), stdin = fifo_path,
        stdout = out_path, wait = FALSE)
keep <- fifo(fifo_path, "w", blocking = TRUE)
gateway_lines <- function() if (file.exists(out_path)) readLines(out_path, warn = FALSE) else character(0)
for (i in 1:100) {
  if (length(gateway_lines()) > 0) break
  Sys.sleep(0.05)
}
port <- gateway_lines()[1]

# The joined procedure texts the emulator reports, as lists of fields.
procedures <- function() {
  before <- length(gateway_lines())
  writeLines("procedures", keep)
  flush(keep)
  for (i in 1:200) {
    got <- gateway_lines()
    if (length(got) > before && got[length(got)] == "end") break
    Sys.sleep(0.05)
  }
  got <- got[(before + 1):(length(got) - 1)]
  lapply(got, function(line) {
    kv <- strsplit(strsplit(line, " ", fixed = TRUE)[[1]][-1], "=", fixed = TRUE)
    setNames(lapply(kv, `[`, 2), sapply(kv, `[`, 1))
  })
}

params <- sprintf('{"host":"127.0.0.1","logmech":"NONE","cop":"false","sslmode":"DISABLE","dbs_port":"%s"}', port)
res <- .C("rlibCreateConnection", log0, "20.0.13", params, errCount = integer(1), errPtr = raw(8), handle = raw(8))
check(is.null(vm_take_error(res)), "connection")
con <- res$handle

# Runs a request whose results go elsewhere; fetches (nothing) and closes it. Returns its error.
run <- function(sql) {
  res <- .C("rlibCreateRows", log0, con, sql, u64_raw(1), charToRaw("Z"), errCount = integer(1), errPtr = raw(8),
            rows = raw(8))
  err <- vm_take_error(res)
  if (!is.null(err)) return(err)
  rows <- res$rows
  res <- .C("rlibFetchRows", log0, rows, errCount = integer(1), errPtr = raw(8), rowCount = raw(8),
            i64_be_raw(10), byteCount = raw(8), bufPtr = raw(8))
  check(is.null(vm_take_error(res)), "fetch")
  count <- raw_u64(res$byteCount)
  if (raw_u64(res$bufPtr) != 0 && count > 0) vm_take_raw(count, res$bufPtr)
  res <- .C("rlibCloseRows", log0, rows, errCount = integer(1), errPtr = raw(8))
  check(is.null(vm_take_error(res)), "close rows")
  NULL
}

read_bytes <- function(path) readBin(path, "raw", file.info(path)$size)

out_dir <- file.path(dir, "out")
dir.create(out_dir)
check(is.null(run(sprintf(paste0("{fn vellamar_write_csv(%s/out.csv)}SELECT * FROM demo; DATABASE demo; ",
                                 "SELECT n FROM series(3); SELECT n FROM series(0)"), out_dir))), "export")
check(identical(sort(list.files(out_dir), method = "radix"), c("out.csv", "out_1.csv", "out_2.csv")), "three files")
for (name in c("out.csv", "out_1.csv", "out_2.csv"))
  check(identical(read_bytes(file.path(out_dir, name)), read_bytes(file.path(expected_dir, paste0("csv_export_", name)))),
        paste("bytes of", name))
check(identical(rawToChar(read_bytes(file.path(out_dir, "out_2.csv"))), "n\n"), "header-only file")

fake_dir <- file.path(dir, "fake")
dir.create(fake_dir)
check(is.null(run(sprintf("{fn vellamar_fake_result_sets}{fn vellamar_write_csv(%s/f.csv)}DATABASE demo; SELECT n FROM series(2)",
                          fake_dir))), "fake export")
check(identical(sort(list.files(fake_dir), method = "radix"), c("f.csv", "f_1.csv", "f_2.csv")), "fake files")
fake <- rawToChar(read_bytes(file.path(fake_dir, "f.csv")))
check(grepl(",1,25,0,547,", fake, fixed = TRUE), "warning 547 in the fake row")
check(grepl(sprintf("(activity type 'Database').\u00a0Cannot export results to file %s/f.csv.", fake_dir),
            fake, fixed = TRUE, useBytes = TRUE), "warning 547 text")

err <- run("{fn vellamar_write_csv(/no/such/dir/out.csv)}SELECT 1")
check(!is.null(err) && grepl("[Error 548] Escape function VELLAMAR_WRITE_CSV specifies an inaccessible file /no/such/dir/out.csv",
                             err, fixed = TRUE), "548")
dir.create(file.path(out_dir, "o_1.csv"))
err <- run(sprintf("{fn vellamar_write_csv(%s/o.csv)}SELECT n FROM series(1); SELECT n FROM series(2)", out_dir))
check(!is.null(err) && grepl(sprintf("[Error 548] Escape function VELLAMAR_WRITE_CSV specifies an inaccessible file %s/o_1.csv",
                                     out_dir), err, fixed = TRUE), "548 for the numbered file")

if (file.exists("/dev/full")) {
  err <- run("{fn vellamar_write_csv(/dev/full)}SELECT * FROM demo")
  check(!is.null(err) && grepl("write /dev/full: No space left on device", err, fixed = TRUE), "full disk")
}

# A 2 MB procedure text whose two-byte character straddles the first piece's cut.
long_procedure <- function(size) {
  head <- charToRaw("CREATE PROCEDURE big() BEGIN ")
  tail <- charToRaw(" END")
  text <- c(head, rep(charToRaw("x"), size - length(head) - length(tail)), tail)
  text[piece:(piece + 1)] <- as.raw(c(0xC3, 0xA9))
  text
}
sha256 <- function(bytes) {
  f <- file.path(dir, "text")
  writeBin(bytes, f)
  strsplit(system2("sha256sum", f, stdout = TRUE), " ")[[1]][1]
}

text <- long_procedure(2 * 1024 * 1024)
check(is.null(run(rawToChar(text))), "long procedure")
got <- procedures()
got <- got[[length(got)]]
check(as.numeric(got$bytes) == length(text), "joined length")
check(identical(got$sha256, sha256(text)), "joined text")
check(identical(got$pieces, sprintf("1:-8O:NY:%d,2:-8-:--:%d,3:L8-:--:%d", piece + 1, piece, length(text) - 2 * piece - 1)),
      "pieces")

text <- long_procedure(999500)
check(is.null(run(rawToChar(text))), "procedure under the piece limit")
got <- procedures()
got <- got[[length(got)]]
check(identical(got$sha256, sha256(text)) && identical(got$pieces, "1:L8O:NY:999500"), "one piece")

res <- .C("rlibCloseConnection", log0, con, errCount = integer(1), errPtr = raw(8))
check(is.null(vm_take_error(res)), "close")
close(keep)
unlink(dir, recursive = TRUE)
cat("1 passed, 0 failed\n")
