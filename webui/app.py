"""Corvane administration console.

The gateway starts this program as a child process and passes every page request under /admin
to it over loopback HTTP, after its own session check (the login page and /admin/static/ are
open). The pages are rendered here; the data comes from the browser, whose small scripts call the
gateway's administration API (/admin/api/...) on the page's own origin with the session cookie.

Environment, set by the gateway:
  FLASK_PORT     loopback port to listen on
  FLASK_DEBUG    "1" turns Flask's debugger on (the gateway always passes "0")
  API_BASE       the gateway's administration API base as seen from this machine
  CORVANE_PORT   the gateway's own listening port
  CHARTJS_DIR    optional: where Chart.js lives (default: Debian's libjs-chart.js)
"""

import os

from flask import Flask, redirect, render_template, send_from_directory

HERE = os.path.dirname(os.path.abspath(__file__))
CHARTJS_DIR = os.environ.get("CHARTJS_DIR", "/usr/share/javascript/chart.js")

app = Flask(
    __name__,
    static_folder=os.path.join(HERE, "static"),
    static_url_path="/admin/static",
    template_folder=os.path.join(HERE, "templates"),
)
app.config["API_BASE"] = os.environ.get("API_BASE", "")
app.config["CORVANE_PORT"] = os.environ.get("CORVANE_PORT", "")

# The pages of the navigation bar: path under /admin, template, title.
PAGES = [
    ("dashboard", "dashboard.html", "Dashboard"),
    ("providers", "providers.html", "Providers"),
    ("keys", "keys.html", "API keys"),
    ("logs", "logs.html", "Request logs"),
    ("speed-test", "speed_test.html", "Speed test"),
    ("training", "training.html", "Training timer"),
]


@app.after_request
def security_headers(resp):
    # Every script is a file under /admin/static: no inline code runs, whatever a page shows.
    resp.headers.setdefault(
        "Content-Security-Policy",
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
    )
    resp.headers.setdefault("X-Content-Type-Options", "nosniff")
    resp.headers.setdefault("Referrer-Policy", "same-origin")
    if resp.mimetype == "text/html":
        resp.headers.setdefault("Cache-Control", "no-store")
    return resp


@app.route("/admin")
@app.route("/admin/")
def admin_root():
    return redirect("/admin/dashboard")


@app.route("/admin/login")
def login():
    return render_template("login.html", title="Log in")


@app.route("/admin/logout")
def logout():
    return render_template("logout.html", title="Log out")


def _page(template, title, active):
    def view():
        return render_template(template, title=title, active=active, pages=PAGES)

    return view


for _path, _template, _title in PAGES:
    app.add_url_rule(f"/admin/{_path}", _path, _page(_template, _title, _path))


@app.route("/admin/static/chart.js/<path:filename>")
def chartjs(filename):
    # Chart.js is the system's copy; send_from_directory refuses paths outside the directory.
    return send_from_directory(CHARTJS_DIR, filename)


@app.errorhandler(404)
def not_found(_err):
    return render_template("not_found.html", title="Not found", pages=PAGES), 404


def main():
    port = int(os.environ.get("FLASK_PORT", "5100"))
    debug = os.environ.get("FLASK_DEBUG", "0") == "1"
    app.run(host="127.0.0.1", port=port, debug=debug, use_reloader=False, threaded=True)


if __name__ == "__main__":
    main()
