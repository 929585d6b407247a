# Identity-provider logons from R through .C (by-reference family): SECRET and ROPC against the
# local OpenID Connect provider, over http and over https at VERIFY-FULL, end in a JWT logon the
# emulator accepts, with the forms the provider expects; 552 and a padded JSON Web Key fail with
# their texts, the latter before the provider sees any request.
source("vellamar_host.R")
vm_load()

check <- function(ok, what) if (!isTRUE(ok)) stop(paste("failed:", what), call. = FALSE)

gateway_program <- Sys.getenv("VELLAMAR_GATEWAY")
if (!nzchar(gateway_program) || !nzchar(Sys.which("openssl"))) {
  cat("skipped: needs the emulator program and the openssl command\n")
  quit(status = 0)
}
source("idp_fixture.R")

form_escape <- function(s) gsub("%20", "+", URLencode(s, reserved = TRUE), fixed = TRUE)

tryCatch({
  for (scheme in c("http", "https")) {
    extra <- if (scheme == "https") list(oidc_metadata = metadata("https", json_number(ports, "https"))) else list()
    before <- length(log_lines())
    err <- do.call(connect, c(list(logmech = "SECRET", logdata = secret), extra))
    check(is.null(err), paste("SECRET over", scheme, err))
    post <- tail(log_lines(), 1)
    check(length(log_lines()) == before + 2, "SECRET sent discovery and one token request")
    check(grepl('"body": "grant_type=client_credentials&scope=openid"', post, fixed = TRUE), post)
    check(grepl('"basic_secret_ok": true', post, fixed = TRUE), post)
    check(grepl(sprintf('"scheme": "%s"', scheme), post, fixed = TRUE), post)

    err <- do.call(connect, c(list(logmech = "ROPC", user = user, password = password), extra))
    check(is.null(err), paste("ROPC over", scheme, err))
    post <- tail(log_lines(), 1)
    body <- sprintf("grant_type=password&client_id=%s&scope=openid&username=%s&password=%s", client_id, user,
                    form_escape(password))
    check(grepl(sprintf('"body": "%s"', body), post, fixed = TRUE), post)
    check(grepl('"outcome": "issued"', post, fixed = TRUE), post)
  }

  err <- connect(logmech = "ROPC", user = user, password = password, logdata = "x")
  check(grepl("[Error 554] Do not specify logdata with logmech ROPC", err, fixed = TRUE), err)
  err <- connect(logmech = "SECRET", user = user, logdata = secret)
  check(grepl("[Error 552] Do not specify user with logmech SECRET", err, fixed = TRUE), err)
  before <- length(log_lines())
  err <- connect(logmech = "BEARER", jws_private_key = key("padded_jwk"))
  check(grepl(sprintf("File %s contains invalid n value", key("padded_jwk")), err, fixed = TRUE), err)
  check(length(log_lines()) == before, "the padded key failed before any request")
}, finally = finish())
cat("ok\n")
