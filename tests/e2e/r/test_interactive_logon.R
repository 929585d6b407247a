# Device-code and browser logons from R through .C (by-reference family) against the local OpenID
# Connect provider: CODE ends in a JWT logon after pending and slow_down and appends its
# instructions to a file; BROWSER ends in a JWT logon with curl as the browser; a browser timeout
# of 0 fails with 559.
source("vellamar_host.R")
vm_load()

check <- function(ok, what) if (!isTRUE(ok)) stop(paste("failed:", what), call. = FALSE)

gateway_program <- Sys.getenv("VELLAMAR_GATEWAY")
if (!nzchar(gateway_program) || !nzchar(Sys.which("openssl")) || !nzchar(Sys.which("curl"))) {
  cat("skipped: needs the emulator program, the openssl command and curl\n")
  quit(status = 0)
}
source("idp_fixture.R")

tryCatch({
  instructions <- file.path(dir, "instructions.txt")
  err <- connect(logmech = "CODE", code_append_file = instructions)
  check(is.null(err), paste("CODE", err))
  polls <- grep('/s/ok/token"', log_lines(), value = TRUE, fixed = TRUE)
  outcomes <- sub('.*"outcome": "([^"]*)".*', "\\1", polls)
  check(identical(outcomes, c("authorization_pending", "slow_down", "issued")), paste(outcomes, collapse = " "))
  lines <- readLines(instructions)
  check(length(lines) == 8, "eight instruction lines")
  check(endsWith(lines[4], sprintf("   %s/activate?user_code=WDJB-MJHT", metadata("http", json_number(ports, "http")))), lines[4])

  err <- connect(logmech = "BROWSER", browser = "curl -sS -L -o /dev/null --max-time 20 PLACEHOLDER")
  check(is.null(err), paste("BROWSER", err))
  post <- tail(log_lines(), 1)
  check(grepl('"grant_type": ["authorization_code"]', post, fixed = TRUE), post)
  check(grepl('"outcome": "issued"', post, fixed = TRUE), post)

  err <- connect(logmech = "BROWSER", browser = "curl -sS -L -o /dev/null --max-time 20 PLACEHOLDER", browser_timeout = "0")
  check(grepl("[Error 559] Failed to accept HTTP request from browser", err, fixed = TRUE), err)
}, finally = finish())
cat("ok\n")
