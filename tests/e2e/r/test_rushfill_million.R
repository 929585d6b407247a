# A million rows loaded from R through .C through one, two and four RushFill sessions, and a CSV
# file of a million records over one load, each into an empty table that then holds exactly the
# rows sent. The rows are compared in the database: every key once, and every other value derived
# from its key.
source("vellamar_host.R")
source("table_host.R")
vm_load()

# Statement information: a load needs it.
gw <- gw_start("--sip")
con <- logged_on()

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
  check(length(gw_load_sessions(before)) == sessions, paste(sessions, "sessions"))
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
check(length(gw_load_sessions(before)) == 4, "four sessions for the file")
holds_the_million("r_millioncsv")
unlink(csv)

table_finish()
