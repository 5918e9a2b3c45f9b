/*
 * Sets the product name, builds the app and returns its run's exit code.
 */
#include "framework/qt/app.hpp"

int main(int argc, char** argv) {
  fw::AppConfig config;
  config.product_name = "kova";
  fw::App app(argc, argv, std::move(config));
  return app.run();
}
