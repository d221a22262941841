# SPDX-License-Identifier: MIT
"""How each proxy is started in front of a Manager: proxy(kind, manager, setting) gives the start
function of a Server. setting is the one configuration line that a proxy needs to work with the
classic profile, or "" for the proxy as it comes."""
import importlib.util
import os

from servers import HERE, program, template

# nginx and haproxy run from the templates of tests/proxy, which covers their classic profile.
_spec = importlib.util.spec_from_file_location(
    "proxy_templates", os.path.join(HERE, "..", "proxy", "proxies.py"))
proxy_templates = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(proxy_templates)

ROOT = os.geteuid() == 0


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def proxy(kind, manager, setting=""):
    manager_port = manager.rsplit(":", 1)[1]

    def start(folder, port):
        values = dict(DIR=folder, PORT=port, MANAGER=manager, MANAGER_PORT=manager_port,
                      SETTING=setting)
        if kind == "apache2":
            # Started by root, httpd serves as another user, as it does as a system service.
            values["USER"] = "User www-data\nGroup www-data" if ROOT else ""
            config = write(folder, "httpd.conf", template("apache2.conf", **values))
            return [program("apache2"), "-X", "-f", config], {}
        if kind == "lighttpd":
            config = write(folder, "lighttpd.conf", template("lighttpd.conf", **values))
            return [program("lighttpd"), "-D", "-f", config], {}
        if kind == "caddy":
            config = write(folder, "Caddyfile", template("Caddyfile", **values))
            return [program("caddy"), "run", "--config", config, "--adapter", "caddyfile"], {
                "HOME": folder, "XDG_CONFIG_HOME": folder, "XDG_DATA_HOME": folder}
        if kind == "h2o":
            values["USER"] = "user: nobody" if ROOT else ""
            config = write(folder, "h2o.conf", template("h2o.conf", **values))
            return [program("h2o"), "-c", config], {}
        if kind == "varnish":
            return [program("varnishd"), "-F", "-a", "127.0.0.1:%d" % port, "-b", manager,
                    "-n", os.path.join(folder, "varnish"), "-s", "malloc,64m",
                    *setting.split()], {}
        if kind == "nginx":
            config = write(folder, "nginx.conf", proxy_templates.render(
                "nginx-http.conf", dict(LISTEN="127.0.0.1:%d" % port, MANAGER=manager, DIR=folder,
                                        USER="user root;" if ROOT else "")))
            return [program("nginx"), "-p", folder + "/", "-c", config, "-e",
                    os.path.join(folder, "error.log"), "-g", "daemon off;"], {}
        if kind == "haproxy":
            config = write(folder, "haproxy.cfg", proxy_templates.render(
                "haproxy-http.cfg", dict(LISTEN="127.0.0.1:%d" % port, MANAGER=manager)))
            return [program("haproxy"), "-f", config, "-db"], {}
        if kind == "squid":
            config = write(folder, "squid.conf", template("squid.conf", **values))
            return [program("squid"), "-N", "-f", config], {}
        raise ValueError(kind)
    return start
