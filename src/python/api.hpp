// Descriptors of the module's Python functions, defined by theme in
// api_<theme>.cpp and registered in module.cpp.
#pragma once

#include "python/binding.hpp"

namespace velmora::python::api {

// terrain
extern const FunctionDescriptor slope;
// These descriptors' definitions and adapters are not in this document, so only their names and
// their order of registration can be relied on here.
extern const FunctionDescriptor aspect_degrees;
extern const FunctionDescriptor northness_compute;
extern const FunctionDescriptor eastness_compute;
extern const FunctionDescriptor hillshade_compute;
extern const FunctionDescriptor multidirectional_hillshade;
extern const FunctionDescriptor tpi_compute;
extern const FunctionDescriptor tri_compute;
extern const FunctionDescriptor dev_compute;
extern const FunctionDescriptor vrm_compute;

// terrain: curvatures, shape, convergence and surface area
extern const FunctionDescriptor curvature_compute;
extern const FunctionDescriptor shape_index_compute;
extern const FunctionDescriptor curvedness_compute;
extern const FunctionDescriptor advanced_curvature;
extern const FunctionDescriptor surface_area_ratio_compute;
extern const FunctionDescriptor convergence_index_compute;

// terrain: composites and filters
extern const FunctionDescriptor uncertainty_slope;
extern const FunctionDescriptor landform_classification_compute;
extern const FunctionDescriptor contour_lines_compute;
extern const FunctionDescriptor feature_preserving_smoothing_compute;
extern const FunctionDescriptor gaussian_smoothing_compute;
extern const FunctionDescriptor log_transform_compute;
extern const FunctionDescriptor accumulation_zones_compute;

// terrain: solar radiation and valley bottom flatness
extern const FunctionDescriptor solar_radiation_compute;
extern const FunctionDescriptor mrvbf_compute;

// visibility: viewsheds and geomorphons
extern const FunctionDescriptor viewshed_compute;
extern const FunctionDescriptor viewshed_xdraw_compute;
extern const FunctionDescriptor geomorphons_compute;

// visibility: horizon scanning
extern const FunctionDescriptor sky_view_factor_compute;
// openness_positive and openness_negative share the parameter list (dem, cell_size, directions,
// radius) with sky_view_factor_compute. Both default to 8 directions, where the sky view factor
// defaults to 16. They differ only in the flag they pass to terrain::compute_openness.
extern const FunctionDescriptor openness_positive;
extern const FunctionDescriptor openness_negative;
// Every azimuth is scanned with a fixed 45-degree sector. Only directions (default 8) and
// max_distance (default 30) reach the algorithm.
extern const FunctionDescriptor wind_exposure_compute;
// It scans a single azimuth: direction_degrees is turned into radians before the call, and its
// reach is max_distance (default 100) rather than radius.
extern const FunctionDescriptor horizon_angle_map_compute;

// hydrology: filling and D8 routing
extern const FunctionDescriptor fill_depressions;
extern const FunctionDescriptor priority_flood_fill;
// It runs the same flood as priority_flood_fill. The only difference is the rise argument: 1e-5
// there and 0.0 here.
extern const FunctionDescriptor priority_flood_flat_compute;
// It routes the DEM exactly as given, with no fill. Its uint8 codes are the fdir input of
// flow_accumulation_d8, watershed_compute, strahler_order_compute and flow_path_length_compute.
extern const FunctionDescriptor flow_direction_d8;
extern const FunctionDescriptor flow_accumulation_d8;

// hydrology: breaching
extern const FunctionDescriptor breach_fill;

// hydrology: wetness indices, stream networks, watersheds, flow path length
extern const FunctionDescriptor twi_compute;
// hand_compute and stream_network_compute both route on a copy filled with gradient 0.01, and both
// default their threshold to 1000.0.
extern const FunctionDescriptor hand_compute;
extern const FunctionDescriptor stream_network_compute;
// The default pour point (0, 0) labels every outlet rather than the corner cell. The labels come
// back as float64.
extern const FunctionDescriptor watershed_compute;
extern const FunctionDescriptor strahler_order_compute;
extern const FunctionDescriptor flow_path_length_compute;

// hydrology: multiple-flow-direction routing, cost distance, valley depth
extern const FunctionDescriptor flow_direction_dinf;
// These three accumulations fill the DEM first and reuse the filler's cell order. The exponent
// defaults to 1.1 and the convergence to 8.9.
extern const FunctionDescriptor flow_accumulation_mfd_compute;
extern const FunctionDescriptor flow_accumulation_adaptive_mfd;
extern const FunctionDescriptor flow_accumulation_tfga_compute;
extern const FunctionDescriptor cost_distance_compute;
extern const FunctionDescriptor valley_depth_compute;

// spectral indices
extern const FunctionDescriptor ndvi_compute;
extern const FunctionDescriptor ndwi_compute;
extern const FunctionDescriptor savi_compute;
extern const FunctionDescriptor normalized_diff;
extern const FunctionDescriptor mndwi_compute;
extern const FunctionDescriptor nbr_compute;
extern const FunctionDescriptor evi_compute;
extern const FunctionDescriptor bsi_compute;
extern const FunctionDescriptor ndre_compute;
extern const FunctionDescriptor gndvi_compute;
extern const FunctionDescriptor ngrdi_compute;
extern const FunctionDescriptor reci_compute;
extern const FunctionDescriptor ndsi_compute;
extern const FunctionDescriptor ndbi_compute;
extern const FunctionDescriptor ndmi_compute;
extern const FunctionDescriptor msavi_compute;
extern const FunctionDescriptor evi2_compute;

// statistics: focal statistics
extern const FunctionDescriptor focal_mean;
extern const FunctionDescriptor focal_std;
extern const FunctionDescriptor focal_range;
extern const FunctionDescriptor focal_min;
extern const FunctionDescriptor focal_max;
extern const FunctionDescriptor focal_sum;
extern const FunctionDescriptor focal_median;

// morphology
extern const FunctionDescriptor morph_erode;
extern const FunctionDescriptor morph_dilate;
extern const FunctionDescriptor morph_opening;
extern const FunctionDescriptor morph_closing;
extern const FunctionDescriptor morph_gradient;
extern const FunctionDescriptor morph_top_hat;
extern const FunctionDescriptor morph_black_hat;

// classification
extern const FunctionDescriptor kmeans_compute;
// Both classifications read the band at cell size 1.0 and default k to 5. max_iterations defaults
// to 100 for k-means and 50 for ISODATA.
extern const FunctionDescriptor isodata_compute;

// interpolation
extern const FunctionDescriptor idw_interpolation;
extern const FunctionDescriptor nearest_neighbor_interpolation;
extern const FunctionDescriptor natural_neighbor_interpolation;

// landscape: patches, whole-map metrics, moving-window diversity
extern const FunctionDescriptor label_patches_compute;
extern const FunctionDescriptor shannon_diversity_compute;
extern const FunctionDescriptor simpson_diversity_compute;
extern const FunctionDescriptor patch_density_compute;
extern const FunctionDescriptor landscape_metrics_compute;

// machine-learning glue
extern const FunctionDescriptor extract_at_points;
// If predict_fn answers a batch with fewer values than pixels, the rest of that batch stays NaN.
// Any extra values are ignored.
extern const FunctionDescriptor predict_raster;

// edge filters
extern const FunctionDescriptor sobel_edge_compute;
extern const FunctionDescriptor laplacian_compute;
extern const FunctionDescriptor haralick_glcm_compute;

}  // namespace velmora::python::api
