% mexdist: rho-path distances on graphs and image distortion distances
% Version @VERSION@
%
% Modules
%   tamsellConn             - Squared rho-path distances from a subset of the nodes, and connection counts.
%   brevane5                - Image distortion distances between two sets of images (64-bit hosts).
%   brevane                 - The same distances: the module of 32-bit MATLAB (and of Octave).
%   mexdist_engine          - The drivers' threaded engine (the drivers call it).
%
% Inputs
%   knnGraph                - The k nearest neighbours of every point, as tamsellConn's inputs.
%   distortionFeatures      - The 18 features per pixel that brevane5 and brevane read.
%   readIdx                 - Reads an IDX file, as MNIST-style data sets ship them.
%
% Big jobs
%   rhoPathDistances        - tamsellConn's E2 in pieces, on every core, a cluster or Slurm.
%   distortionDistances     - brevane5's distances in pieces, in the same ways.
%   distortionNeighbours    - The k nearest B images of each A image, exact, without the whole matrix.
%   collectJob              - The result of a driver's Slurm job submitted without waiting.
%
% Labels and clusters
%   distortionClassify      - k-nearest-neighbour classification under the image distortion distance.
%   rhoPathLabels           - Labels for the unlabelled points from their nearest labelled point.
%   rhoPathClusters         - c clusters under the rho-path distance, without the n-by-n matrix.
%
% Building from the sources
%   mexdist_build           - Compiles the modules with the host's own mex (in the sources' matlab/).
%
% Parts of the drivers (users call the drivers instead)
%   mexdist_run_pieces      - Runs a driver's job in pieces.
%   mexdist_driver_options  - A driver's options and the engine they choose.
%   mexdist_distortion_args - Checks the seven inputs of brevane5 for a driver.
%   mexdist_is_count        - Whether a value is a count, for the option checks.
%   mexdist_piece           - One piece of a job, on a server of a cluster or a pool's worker.
%   mexdist_piece_size      - Columns per piece of a job.
%   mexdist_prepare         - What every piece of a job reads, made once where its pieces run.
%   mexdist_image_planes    - The gradient planes of a neighbour job's images, made once.
%   mexdist_neighbours_result - distortionNeighbours' outputs from the rows of its pieces.
%   mexdist_progress        - The progress line of a driver.
%   mexdist_checkpoint      - Finished pieces of a driver's job kept in a folder.
%   mexdist_slurm           - The drivers' Slurm engine: one array job over a job folder.
%   mexdist_slurm_options   - The 'Slurm' settings of a driver, checked.
%   mexdist_slurm_files     - The files of a Slurm job folder.
%   mexdist_slurm_queue     - Submission of a Slurm job's pieces and the queue's states.
%   mexdist_slurm_collect   - Waits for a Slurm job's pieces and reads its result back.
%   mexdist_slurm_task      - One task of a Slurm job.
%   mexdist_rho_graph       - The options and the graph of rhoPathLabels and rhoPathClusters.
%   mexdist_rho_sources     - Rho-path distances from batches of sources, for the two above.
%   mexdist_rho_scale       - Rho in units of the graph's edge lengths ('RhoScale').
%   mexdist_rho_warnings    - The warnings of unreachable nodes and absent edges.
%   mexdist_rho_tables      - The tables of a rho-path job's lists, made once where its pieces run.
