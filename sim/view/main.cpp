#include <gtk/gtk.h>

#include <iostream>
#include <string>

#include <cxxopts.hpp>

#include "PlonderVersion.h"
#include "sim/view/LampPanel.h"
#include "sim/view/ViewState.h"
#include "sim/view/WatchClient.h"

int main(int argc, char** argv)
{
    // GTK takes its own options (--display and the like) first, without opening the display yet,
    // so that --help and a usage error need none.
    gtk_parse_args(&argc, &argv);
    cxxopts::Options Parser("vexasim-view",
                            "A lamp panel for vexasim: the four sockets A..D, the lines a0..a3, b0 and b1 lit\n"
                            "while held, and the last key press. It follows the simulator's control channel\n"
                            "on 127.0.0.1 with `watch`, shows \"not connected\" while the simulator is away\n"
                            "and reconnects when it returns.\n");
    Parser.add_options()("control-port", "vexasim's control port on 127.0.0.1",
                         cxxopts::value<uint16_t>()->default_value("4224"))(
        "geometry", "where to place the window, as an X geometry such as +710+281", cxxopts::value<std::string>(),
        "GEOMETRY")("version", "print the version and exit")("h,help", "show this help");
    uint16_t Port = 0;
    std::string Geometry;
    try {
        const auto Result = Parser.parse(argc, argv);
        if (Result.count("help")) {
            std::cout << Parser.help() << std::endl;
            return 0;
        }
        if (Result.count("version")) {
            std::cout << "vexasim-view " PLONDER_VERSION << std::endl;
            return 0;
        }
        if (!Result.unmatched().empty()) {
            throw cxxopts::exceptions::exception("unexpected argument '" + Result.unmatched().front() + "'");
        }
        Port = Result["control-port"].as<uint16_t>();
        if (Port == 0) {
            throw cxxopts::exceptions::exception("--control-port must be 1 to 65535");
        }
        if (Result.count("geometry")) {
            Geometry = Result["geometry"].as<std::string>();
        }
    } catch (const cxxopts::exceptions::exception& Error) {
        std::cerr << "vexasim-view: " << Error.what() << "\n(see vexasim-view --help)" << std::endl;
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "vexasim-view: cannot open the display" << std::endl;
        return 1;
    }

    GtkWidget* Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(Window), "vexasim \u2014 sockets");
    gtk_window_set_resizable(GTK_WINDOW(Window), FALSE);
    g_signal_connect(Window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    TViewState State;
    TLampPanel Panel(State);
    gtk_container_add(GTK_CONTAINER(Window), Panel.Widget());
    if (!Geometry.empty() && !gtk_window_parse_geometry(GTK_WINDOW(Window), Geometry.c_str())) {
        std::cerr << "vexasim-view: --geometry must be an X geometry such as +710+281, not '" << Geometry << "'"
                  << std::endl;
        return 2;
    }
    TWatchClient Client(Port, State, [&Panel] { Panel.Redraw(); });
    gtk_widget_show_all(Window);
    gtk_main();
    return 0;
}
