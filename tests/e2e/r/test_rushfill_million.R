# A million rows loaded from R through .C through one, two and four RushFill sessions, and a CSV
# file of a million records over one load, each into an empty table that then holds exactly the
# rows sent. The rows are compared in the database: every key once, and every other value derived
# from its key.
source("vellamar_host.R")
source("table_host.R")
vm_load()

gw_start_with <- function(args) {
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

gw <- gw_start_with("--sip")
# A load's sessions join their control session at logon, so the connection logs on.
params <- sprintf(paste0('{"host":"127.0.0.1","logmech":"VX2","user":"guest","password":"please","cop":"false",',
                         '"sslmode":"DISABLE","dbs_port":"%s"}'), gw$port)
res <- .C("rlibCreateConnection", log0, "20.0.13", params, errCount = integer(1), errPtr = raw(8), handle = raw(8))
check(is.null(vm_take_error(res)), "connection")
con <- res$handle

n <- 1000000
columns <- "i INTEGER, b BIGINT, f FLOAT, v VARCHAR(20)"
tag <- function(ch, count) matrix(charToRaw(ch), 1, count)
le64 <- function(x) matrix(writeBin(as.integer(rbind(x, 0)), raw(), size = 4, endian = "little"), 8)

# Row k is (k, k * 1000003, k / 4, "name-k"), as the tagged values of one batch (the BIGINT as its
# text, zero-padded to one width); rows whose names are equally long are the columns of one matrix.
million_batch <- function() {
  parts <- list()
  for (digits in 1:7) {
    lo <- if (digits == 1) 0 else 10^(digits - 1)
    hi <- min(10^digits, n) - 1
    if (lo > hi) next
    k <- lo:hi
    m <- length(k)
    width <- 5 + digits
    names <- charToRaw(paste0("name-", format(k, scientific = FALSE, trim = TRUE), collapse = ""))
    big <- charToRaw(paste0(formatC(k * 1000003, width = 13, format = "f", digits = 0, flag = "0"), collapse = ""))
    parts[[digits]] <- as.vector(rbind(tag("I", m), matrix(writeBin(as.integer(k), raw(), size = 4, endian = "little"), 4),
                                       tag("L", m), le64(rep(13, m)), matrix(big, 13),
                                       tag("D", m), matrix(writeBin(0.25 * k, raw(), size = 8, endian = "little"), 8),
                                       tag("S", m), le64(rep(width, m)), matrix(names, width), tag("Z", m)))
  }
  c(unlist(parts), charToRaw("Z"))
}

sessions_used <- function(from) {
  lines <- gw_listing("loads")
  lines <- if (length(lines) > from) lines[(from + 1):length(lines)] else character(0)
  length(unique(sub("^load connection=([0-9]+) .*$", "\\1", lines)))
}
holds_the_million <- function(table) {
  # Each key from 0 to n-1 exactly once, and no row whose other values are not its key's.
  got <- select(sprintf("SELECT COUNT(*), COUNT(DISTINCT i), MIN(i), MAX(i) FROM %s", table))[[1]]
  check(identical(as.numeric(unlist(got)), c(n, n, 0, n - 1)), paste(table, "keys:", paste(unlist(got), collapse = " ")))
  bad <- select(paste0("SELECT COUNT(*) FROM ", table, " WHERE b IS NULL OR f IS NULL OR v IS NULL OR b <> i * 1000003 OR ",
                       "f <> i * 0.25 OR v <> 'name-' || TRIM(CAST(i AS VARCHAR(20)))"))[[1]][[1]]
  check(as.numeric(bad) == 0, paste(table, "rows whose values are not their key's:", bad))
}

data <- million_batch()
for (sessions in c(1, 2, 4)) {
  table <- sprintf("r_million%d", sessions)
  run(sprintf("CREATE TABLE %s (%s)", table, columns))
  before <- length(gw_listing("loads"))
  q <- execute(sprintf("{fn vellamar_require_rushfill}{fn vellamar_sessions(%d)}INSERT INTO %s VALUES (?, ?, ?, ?)", sessions,
                       table), data)
  check(is.null(q$error), paste("load:", q$error))
  close_rows(q$rows)
  check(sessions_used(before) == sessions, paste(sessions, "sessions"))
  holds_the_million(table)
}
rm(data)

csv <- tempfile("million", fileext = ".csv")
k <- 0:(n - 1)
writeLines(c("i,b,f,v", paste(k, format(k * 1000003, scientific = FALSE, trim = TRUE), format(0.25 * k, scientific = FALSE,
                                                                                                 trim = TRUE, drop0trailing = TRUE),
                              paste0("name-", format(k, scientific = FALSE, trim = TRUE)), sep = ",")), csv)
run("CREATE TABLE r_millioncsv (i INTEGER, b BIGINT, f FLOAT, v VARCHAR(20))")
before <- length(gw_listing("loads"))
run(paste0("{fn vellamar_require_rushfill}{fn vellamar_sessions(4)}{fn vellamar_read_csv(", csv,
           ")}INSERT INTO r_millioncsv VALUES (?, ?, ?, ?)"))
check(sessions_used(before) == 4, "four sessions for the file")
holds_the_million("r_millioncsv")
unlink(csv)

table_finish()
