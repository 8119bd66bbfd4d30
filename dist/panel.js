(function () {
  "use strict";

  // The maker's web site opens in the user's browser, never in this window.
  const site = document.getElementById("site");
  if (site) {
    site.addEventListener("click", (e) => {
      e.preventDefault();
      const api = window.__QUILL__;
      if (api) api.core.invoke("open_official_site").catch(() => {});
    });
  }
})();
