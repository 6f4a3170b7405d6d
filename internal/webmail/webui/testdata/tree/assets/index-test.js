document.getElementById("app").textContent = "This build carries no web client.";
