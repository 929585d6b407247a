# Bulk export over export sessions from R through .C (by-reference family) against the emulator's
# tables: the rows of the ordinary SELECT over 1, 2 and 4 sessions, a refused INSERT, and two
# SELECTs exported to CSV files equal to the ordinary export.
source("vellamar_host.R")
vm_load()
source("table_host.R")

require_export <- "{fn vellamar_require_rushoutput}"

# The emulator with blocks of 1000 rows.
gw <- gw_start(c("--sip", "--export-block-rows", "1000"))
export_blocks <- function() length(gw_listing("exports"))

con <- logged_on("1")
run("CREATE TABLE t (i INTEGER, f FLOAT, v VARCHAR(20))")
rows <- lapply(0:6499, function(k) list(as.integer(k), k / 4, paste0("name-", k)))
q <- execute("INSERT INTO t VALUES (?, ?, ?)", encode_rows(rows))
check(is.null(q$error), paste("insert", q$error))
close_rows(q$rows)
plain <- select("SELECT * FROM t ORDER BY i")
check(length(plain) == 6500, "ordinary rows")
close_con(con)

for (sessions in c("1", "2", "4")) {
  con <- logged_on(sessions)
  before <- export_blocks()
  got <- select(paste0(require_export, "SELECT * FROM t ORDER BY i"))
  check(identical(got, plain), paste("rows over", sessions, "sessions"))
  check(export_blocks() - before == 7, paste("seven block requests over", sessions, "sessions"))
  close_con(con)
}

con <- logged_on("3")
q <- execute(paste0(require_export, "INSERT INTO t VALUES (1, 1, 'x')"), charToRaw("Z"))
check(grepl("[Error 532] Cannot RushOutput because statement is not a SELECT", q$error, fixed = TRUE), q$error)

dir <- tempfile("csv")
dir.create(dir)
sql <- "SELECT * FROM t WHERE i < 2345 ORDER BY i; SELECT v, i FROM t WHERE i >= 5000 ORDER BY i"
invisible(select(sprintf("{fn vellamar_write_csv(%s)}%s", file.path(dir, "plain.csv"), sql)))
check(length(select(sprintf("%s{fn vellamar_write_csv(%s)}%s", require_export, file.path(dir, "out.csv"), sql))) == 0,
      "no rows from a CSV export")
same <- function(a, b) identical(readBin(file.path(dir, a), "raw", 1e7), readBin(file.path(dir, b), "raw", 1e7))
check(same("out.csv", "plain.csv"), "out.csv")
check(same("out_1.csv", "plain_1.csv"), "out_1.csv")
unlink(dir, recursive = TRUE)
table_finish()
cat("ok\n")
