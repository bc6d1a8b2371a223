#include "auth_server/auth_server.hpp"

namespace nalvo {

// Browsers never send the URL fragment to a server, so the page posts it back itself.
const std::string& auth_sign_in_page() {
    static const std::string page = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Signing in...</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center; flex-direction: column; gap: 16px;
         background: #fbbf24; color: #1a1a1a; font-family: system-ui, -apple-system, "Segoe UI", sans-serif; }
  .spinner { width: 40px; height: 40px; border: 4px solid rgba(26, 26, 26, 0.2); border-top-color: #1a1a1a;
             border-radius: 50%; animation: spin 0.8s linear infinite; }
  @keyframes spin { to { transform: rotate(360deg); } }
  #message { font-size: 18px; text-align: center; }
</style>
</head>
<body>
<div class="spinner" id="spinner"></div>
<div id="message">Signing you in...</div>
<script>
(function () {
  var message = document.getElementById("message");
  var spinner = document.getElementById("spinner");
  var fragment = window.location.hash.replace(/^#/, "");
  if (!fragment) {
    message.textContent = "Something went wrong.";
    return;
  }
  fetch("/auth/token", { method: "POST", headers: { "Content-Type": "text/plain" }, body: fragment })
    .then(function () {
      spinner.style.display = "none";
      message.textContent = "Signed in! You can close this tab.";
    })
    .catch(function () {
      message.textContent = "Failed to complete sign-in.";
    });
})();
</script>
</body>
</html>
)HTML";
    return page;
}

} // namespace nalvo
