# Result sets written to CSV files from R through .C against the emulator's tables: a written file
# imports back to the same contents (NULLs and a one-column NULL row included), and an UPDATE
# between the exported SELECTs takes no file.
source("vellamar_host.R")
source("table_host.R")
vm_load()

gw <- gw_start()
dir <- gw$dir
con <- table_connect(gw$port)

cases <- list(
  list(name = "mixed", columns = "i INTEGER, f FLOAT, v VARCHAR(40), m DECIMAL(12,2)",
       rows = list(list(1L, 0.1, 'a, "b"\r\nc', list(tag = "M", text = "-0.05")), list(2L, NULL, NULL, NULL),
                   list(3L, 1e300, "", list(tag = "M", text = "7")))),
  list(name = "single", columns = "v VARCHAR(10)", rows = list(list(NULL), list("a"), list(""), list(NULL))))
for (c in cases) {
  run(sprintf("CREATE TABLE %s_src (%s)", c$name, c$columns))
  run(sprintf("CREATE TABLE %s_dst (%s)", c$name, c$columns))
  markers <- paste(rep("?", length(c$rows[[1]])), collapse = ", ")
  err <- run_batch(sprintf("INSERT INTO %s_src VALUES (%s)", c$name, markers), c$rows)
  check(is.null(err), paste("batch:", err))
  file <- file.path(dir, paste0(c$name, ".csv"))
  check(length(select(sprintf("{fn vellamar_write_csv(%s)}SELECT * FROM %s_src", file, c$name))) == 0, "export")
  run(sprintf("{fn vellamar_read_csv(%s)}INSERT INTO %s_dst VALUES (%s)", file, c$name, markers))
  src <- select(sprintf("SELECT * FROM %s_src", c$name))
  check(length(src) == length(c$rows), paste(c$name, "rows"))
  check(identical(select(sprintf("SELECT * FROM %s_dst", c$name)), src), paste(c$name, "read back"))
}
single <- file.path(dir, "single.csv")
check(identical(readBin(single, "raw", 100), charToRaw('v\n\na\n""\n\n')), "one-column NULL rows")

run("CREATE TABLE upd (k INTEGER, v VARCHAR(20))")
check(is.null(run_batch("INSERT INTO upd VALUES (?, ?)", list(list(1L, "one"), list(2L, "two, three")))), "upd rows")
folder <- file.path(dir, "upd")
dir.create(folder)
invisible(select(sprintf(paste0("{fn vellamar_write_csv(%s)}SELECT k, v FROM upd ORDER BY k; ",
                      "UPDATE upd SET v = 'changed' WHERE k = 2; SELECT k, v FROM upd ORDER BY k; ",
                      "SELECT COUNT(*) AS n FROM upd WHERE v = 'changed'"), file.path(folder, "out.csv"))))
names <- c("out.csv", "out_1.csv", "out_2.csv")
check(setequal(list.files(folder), names) && length(list.files(folder)) == 3, "three files")
for (n in names) {
  got <- readBin(file.path(folder, n), "raw", 1000)
  want <- readBin(file.path("..", "expected", paste0("csv_update_", n)), "raw", 1000)
  check(identical(got, want), n)
}

table_finish()
cat("CSV round trip passed\n")
